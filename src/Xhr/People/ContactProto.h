#pragma once

#include "Xhr/PageMaps/XhrObject.h"
#include "utils/shipworks_global.h"

// What every person in the contacts list has, the signed-in user included: whether they are
// online.
class SHIPWORKS_AUTOTEST_EXPORT ContactProto : public XhrObject {
    Q_OBJECT
    Q_PROPERTY(bool online READ online WRITE setOnline)

public:
    explicit ContactProto(bool online = false, QObject* parent = nullptr);

    bool online() const { return m_online; }
    void setOnline(bool online) { m_online = online; }

private:
    bool m_online;
};
