#pragma once

#include "utils/shipworks_global.h"

#include <QList>
#include <QPair>
#include <QString>
#include <QVariantMap>

class Upload;

// The file maps that register an upload's files with the middle tier, keyed and ordered as the
// upload's files property: relative path, "/", file name. Read once from the upload; keeps no
// pointer to it.
class SHIPWORKS_AUTOTEST_EXPORT RegistrationFileMaps {
public:
    explicit RegistrationFileMaps(const Upload* upload);

    // Files per registration request; lowered by tests that need several blocks of few files.
    static int blockSize();
    static void setBlockSize(int files);

    int count() const { return m_entries.size(); }
    // The first key that two files share (the middle tier would keep only one of them); empty
    // when every key is distinct.
    QString duplicateKey() const;
    // The maps at positions [offset, offset + blockSize()) as the "files" object of a request.
    QVariantMap block(int offset) const;
    // One past the last position of the block that starts at offset.
    int blockEnd(int offset) const;

private:
    QList<QPair<QString, QVariantMap>> m_entries;
};
