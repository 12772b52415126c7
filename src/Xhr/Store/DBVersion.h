#pragma once

#include "Xhr/Store/HVDjangoModelProxy.h"

// The one row of the schema version and the engine version that last wrote the schema.
class SHIPWORKS_AUTOTEST_EXPORT DBVersion : public HVDjangoModelProxy {
    Q_OBJECT
    Q_PROPERTY(int version READ version WRITE setVersion)
    Q_PROPERTY(QString build READ build WRITE setBuild)

public:
    static constexpr int Current = 25;

    Q_INVOKABLE explicit DBVersion(QObject* parent = nullptr);
    ~DBVersion() override;

    int version() const { return m_version; }
    void setVersion(int version) { m_version = version; }
    QString build() const { return m_build; }
    void setBuild(const QString& build) { m_build = build; }

private:
    int m_version = 0;
    QString m_build;
};
