/*
 * Registers the error type that the online signal carries and turns an error into its name for log
 * lines.
 */
#include "shipworks_session.h"

shipworks_session::shipworks_session()
{
    // A queued connection copies its arguments by registered type name, so online() could not
    // cross threads without this.
    qRegisterMetaType<shipworks_session::Error>("shipworks_session::Error");
}

shipworks_session::~shipworks_session() = default;

QString shipworks_session::errorName(Error error)
{
    switch (error) {
    case Error::NoError: return QStringLiteral("shipworks_session::Error::NoError");
    case Error::Connection: return QStringLiteral("shipworks_session::Error::Connection");
    case Error::Authentication: return QStringLiteral("shipworks_session::Error::Authentication");
    case Error::LoggedInOtherPlace: return QStringLiteral("shipworks_session::Error::LoggedInOtherPlace");
    case Error::PingFailure: return QStringLiteral("shipworks_session::Error::PingFailure");
    }
    return QString();
}
