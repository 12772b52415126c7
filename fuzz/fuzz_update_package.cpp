// Update packages as a download could bring them: the index is read and checked, and every
// record it accepts is unpacked in memory. Nothing may read outside the input or allocate past
// the reader's bound.
#include "update/UpdatePackageReader.h"

#include <QBuffer>
#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), int(size));
    QBuffer buffer(&bytes);
    if (!buffer.open(QIODevice::ReadOnly))
        return 0;
    UpdatePackageReader reader(&buffer);
    if (!reader.readIndex())
        return 0;
    for (const UpdatePackageReader::Record& record : reader.records()) {
        if (!UpdatePackageReader::isPlainFileName(record.name))
            abort(); // the index let a name through that may leave the folder
        QByteArray contents;
        reader.readContents(record, contents);
    }
    return 0;
}
