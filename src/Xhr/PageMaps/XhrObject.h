#pragma once

#include "Xhr/PageMaps/XhrProto.h"
#include "utils/shipworks_global.h"

#include <QObject>
#include <QVariantMap>

// Base of the objects the front-end reads and writes; their property map always carries the
// version record "_" = {"version": n}.
class SHIPWORKS_EXPORT XhrObject : public QObject, public XhrProto {
    Q_OBJECT
    // Keeps the history database's object-relational mapping from taking "_" for a column.
    Q_CLASSINFO("_", "ignore_field=true")
    Q_PROPERTY(QVariantMap _ READ versionRecord)

public:
    explicit XhrObject(QObject* parent = nullptr);

    QVariantMap versionRecord() const;
};
