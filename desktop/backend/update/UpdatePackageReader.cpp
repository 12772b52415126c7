/*
 * Turns a package on a seekable device into an index of names, offsets and lengths, and unpacks
 * single records on request. readIndex() has to succeed first: it walks the record headers, skips
 * the packed data and leaves the entries that readContents() later seeks to. Both move the shared
 * device's position, so neither relies on where the other left it. A failure stores its message
 * through fail().
 */
#include "update/UpdatePackageReader.h"

#include <QIODevice>
#include <QRegExp>
#include <QSet>
#include <QtEndian>

#include <zlib.h>

namespace {
// QDataStream writes this length for a null string or byte array, as distinct from length 0.
const quint32 nullMark = 0xFFFFFFFFu;
// Names are UTF-16 with two bytes a unit, so this allows 255 units.
const quint32 maxNameBytes = 255 * 2;
} // namespace

const QString UpdatePackageReader::installerName = QStringLiteral("Updater.exe");

UpdatePackageReader::UpdatePackageReader(QIODevice* device)
    : m_device(device)
{
}

// Two dots are refused anywhere, so "a..b" fails as well as ".."; a single dot inside a name, as
// in "Updater.exe", passes.
bool UpdatePackageReader::isPlainFileName(const QString& name)
{
    if (name.isEmpty() || name == QLatin1String(".") || name.contains(QLatin1String("..")))
        return false;
    for (const QChar c : name) {
        // Separators of either platform, drive letters and control characters.
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c == QLatin1Char(':') || c.unicode() < 0x20)
            return false;
    }
    return true;
}

bool UpdatePackageReader::isSetupProgram(const QString& name)
{
    // The asterisk also matches nothing, so "Halvoren.exe" counts, while "halvoren.exe" does not
    // because case matters.
    static const QRegExp pattern(QStringLiteral("Halvoren*.exe"), Qt::CaseSensitive, QRegExp::Wildcard);
    return pattern.exactMatch(name);
}

bool UpdatePackageReader::fail(const QString& error)
{
    m_error = error;
    return false;
}

bool UpdatePackageReader::readLength(quint32& length, const char* what)
{
    uchar bytes[4];
    if (m_device->read(reinterpret_cast<char*>(bytes), 4) != 4)
        return fail(QStringLiteral("the package ends inside a record's %1 length").arg(QLatin1String(what)));
    length = qFromBigEndian<quint32>(bytes);
    return true;
}

bool UpdatePackageReader::readIndex()
{
    m_records.clear();
    m_error.clear();
    if (!m_device || !m_device->isOpen() || !m_device->isReadable())
        return fail(QStringLiteral("the package cannot be read"));
    const qint64 size = m_device->size();
    uchar countBytes[4];
    if (!m_device->seek(0) || m_device->read(reinterpret_cast<char*>(countBytes), 4) != 4)
        return fail(QStringLiteral("the package has no record count"));
    m_count = qFromBigEndian<qint32>(countBytes);

    QSet<QString> names;
    int installers = 0;
    int setups = 0;
    // The loop runs to the end of the device; the declared count is kept but does not steer it. A
    // false return can leave earlier records in m_records, so the list is complete only after
    // true.
    while (m_device->pos() < size) {
        if (m_records.size() >= maxRecords)
            return fail(QStringLiteral("the package holds more than %1 records").arg(maxRecords));
        quint32 nameBytes = 0;
        if (!readLength(nameBytes, "name"))
            return false;
        if (nameBytes == nullMark || nameBytes == 0 || nameBytes % 2 != 0 || nameBytes > maxNameBytes)
            return fail(QStringLiteral("a record's name has an invalid length"));
        // Compared before reading, so a length beyond the remaining bytes never reaches read().
        if (nameBytes > size - m_device->pos())
            return fail(QStringLiteral("a record's name runs past the end of the package"));
        const QByteArray raw = m_device->read(nameBytes);
        if (raw.size() != int(nameBytes))
            return fail(QStringLiteral("a record's name runs past the end of the package"));
        QString name(int(nameBytes / 2), Qt::Uninitialized);
        for (int i = 0; i < name.size(); ++i)
            name[i] = QChar(qFromBigEndian<quint16>(raw.constData() + 2 * i));
        if (!isPlainFileName(name))
            return fail(QStringLiteral("the record name \"%1\" is not a plain file name").arg(name));
        if (names.contains(name))
            return fail(QStringLiteral("the record name \"%1\" appears twice").arg(name));
        names.insert(name);

        Record record;
        record.name = name;
        if (!readLength(record.dataLength, "data"))
            return false;
        // Zero passes here and stands for an empty file.
        if (record.dataLength == nullMark || record.dataLength > maxRecordBytes)
            return fail(QStringLiteral("the record \"%1\" declares an invalid length").arg(name));
        record.dataOffset = m_device->pos();
        if (qint64(record.dataLength) > size - record.dataOffset)
            return fail(QStringLiteral("the record \"%1\" runs past the end of the package").arg(name));
        // The packed bytes are skipped, not inspected; damage inside them shows up only in
        // readContents().
        if (!m_device->seek(record.dataOffset + record.dataLength))
            return fail(QStringLiteral("the package cannot be read"));
        if (name == installerName)
            ++installers;
        if (isSetupProgram(name))
            ++setups;
        m_records.append(record);
    }
    // Names are unique by now, so this count can only be 0 or 1, whereas several different names
    // can match the setup pattern.
    if (installers != 1)
        return fail(QStringLiteral("the package carries no installer \"%1\"").arg(installerName));
    if (setups != 1)
        return fail(QStringLiteral("the package carries %1 setup programs instead of one").arg(setups));
    return true;
}

// Expects a record from a successful readIndex(), whose bound keeps the int casts in range. After
// a failure contents is empty.
bool UpdatePackageReader::readContents(const Record& record, QByteArray& contents)
{
    contents.clear();
    if (!m_device->seek(record.dataOffset))
        return fail(QStringLiteral("the package cannot be read"));
    const QByteArray packed = m_device->read(record.dataLength);
    if (packed.size() != int(record.dataLength))
        return fail(QStringLiteral("the record \"%1\" runs past the end of the package").arg(record.name));
    if (packed.isEmpty())
        return true;
    // qCompress form: the unpacked length, then a zlib stream. The length is checked first so
    // that a package cannot make the program reserve more than the bound.
    if (packed.size() < 4)
        return fail(QStringLiteral("the record \"%1\" is damaged").arg(record.name));
    const quint32 expected = qFromBigEndian<quint32>(packed.constData());
    // zlib cannot inflate past about 1032 times its input: a larger claim is a lie.
    if (expected > maxRecordBytes || quint64(expected) > quint64(packed.size()) * 1032u + 64u)
        return fail(QStringLiteral("the record \"%1\" unpacks to more than the bound").arg(record.name));
    contents.resize(int(expected));
    uLongf produced = expected;
    const int result = uncompress(reinterpret_cast<Bytef*>(contents.data()), &produced,
                                  reinterpret_cast<const Bytef*>(packed.constData() + 4), uLong(packed.size() - 4));
    // A stream longer than its claim ends in a zlib error because the buffer is full; a shorter
    // one returns Z_OK, and only the comparison of lengths catches it.
    if (result != Z_OK || produced != expected) {
        contents.clear();
        return fail(QStringLiteral("the record \"%1\" is damaged").arg(record.name));
    }
    return true;
}
