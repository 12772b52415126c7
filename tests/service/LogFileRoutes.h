#pragma once

#include <httplib.h>

#include <QString>

class ServiceStandIn;

// Log-file uploads of the stand-in's middle tier:
//   POST /v2/logFiles       {"type", "uuid", "version", "logTypes": [...], "username"} is answered
//                           200 {"urlList": [{TYPE: upload URL}, ...]}, one entry per log type in
//                           the order posted, the URL being the base given plus
//                           "/logUploads/UUID/TYPE"; a body without "uuid" or "logTypes" 400
//   PUT  /v2/logFiles/UUID  200 {}
class LogFileRoutes {
public:
    explicit LogFileRoutes(const QString& uploadBase);
    LogFileRoutes(const LogFileRoutes&) = delete;
    LogFileRoutes& operator=(const LogFileRoutes&) = delete;

    void install(ServiceStandIn& standIn);

private:
    void handleRegister(const httplib::Request& request, httplib::Response& response) const;

    const QString m_uploadBase;
};
