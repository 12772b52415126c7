#pragma once

#include "Xhr/Store/HVDjangoModelProxy.h"
#include "Xhr/PageMaps/XhrProto.h"

#include <QVariantMap>

// A stored record that the front-end also reads: it carries the version record "_".
class SHIPWORKS_AUTOTEST_EXPORT XhrDjangoModel : public HVDjangoModelProxy, public XhrProto {
    Q_OBJECT
    Q_CLASSINFO("_", "ignore_field=true")
    Q_PROPERTY(QVariantMap _ READ versionRecord)

public:
    explicit XhrDjangoModel(QObject* parent = nullptr);

    QVariantMap versionRecord() const;
};
