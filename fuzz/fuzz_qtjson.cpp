// JSON as the page, the middle tier and peers send it: parsed, written again and read member by
// member. Whatever the writer makes of a parsed value must parse again.
#include "utils/QtJson.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

// Reads every member as each of the seven types, whatever it holds, so that mismatches such as a
// text read as an int are exercised too. The results are dropped: the run is only meant to show
// that no conversion crashes.
void readMembers(const QJsonObject& object)
{
    for (auto it = object.begin(); it != object.end(); ++it) {
        int i = 0;
        qint64 l = 0;
        quint64 u = 0;
        double d = 0;
        float f = 0;
        bool b = false;
        QString s;
        QtJson::extractValue(object, it.key(), i);
        QtJson::extractValue(object, it.key(), l);
        QtJson::extractValue(object, it.key(), u);
        QtJson::extractValue(object, it.key(), d);
        QtJson::extractValue(object, it.key(), f);
        QtJson::extractValue(object, it.key(), b);
        QtJson::extractValue(object, it.key(), s);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t count)
{
    // Input is cut at 1 << 20 = 1048576 bytes, which also keeps the size within an int.
    const QByteArray input(reinterpret_cast<const char*>(bytes), int(count > 1 << 20 ? 1 << 20 : count));
    QJsonParseError error;
    const QVariant value = QtJson::parse(QString::fromUtf8(input), error);
    if (error.error != QJsonParseError::NoError)
        return 0;

    bool ok = false;
    const QByteArray written = QtJson::serialize(value, &ok);
    // The writer's two outcomes are both checked: success must give text that parses again,
    // failure must give no bytes at all.
    if (ok) {
        QJsonParseError again;
        QtJson::parse(QString::fromUtf8(written), again);
        if (again.error != QJsonParseError::NoError)
            std::abort();
    } else if (!written.isEmpty()) {
        std::abort();
    }

    // extractValue works on a QJsonObject, so Qt's own parser reads the raw bytes here. An array
    // or a failed parse is not an object and is skipped.
    const QJsonDocument document = QJsonDocument::fromJson(input);
    if (document.isObject())
        readMembers(document.object());
    return 0;
}
