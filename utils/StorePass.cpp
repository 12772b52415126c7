// GLib's headers use "signals" as a name, which Qt defines as a macro: include them first.
#include <libsecret/secret.h>

#include "utils/StorePass.h"

#include <QByteArray>
#include <QDebug>

#include <algorithm>
#include <cstring>

namespace {

const char* const TargetAttribute = "target";
const char* const UserAttribute = "user";
const char* const NotFound = "not found";

const SecretSchema* credentialSchema()
{
    static const SecretSchema schema = [] {
        SecretSchema s;
        std::memset(&s, 0, sizeof s);
        s.name = "com.morvanta.Halvoren.Credential";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0].name = TargetAttribute;
        s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        s.attributes[1].name = UserAttribute;
        s.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        return s;
    }();
    return &schema;
}

QString targetName(const QString& service, const QString& user)
{
    return service + QStringLiteral(" - ") + user;
}

// Error texts of GLib and libsecret never carry the secret.
QString describe(const GError* error)
{
    return QStringLiteral("%1 %2").arg(error->code).arg(QString::fromUtf8(error->message));
}

// GLib ends the whole program when its shared session-bus connection closes (the bus died or the
// desktop session ended). libsecret uses that connection: take it here first and switch that off;
// afterwards every call fails at once with "connection is closed". Without a bus this fails at once.
bool connectSessionBus(GError** error)
{
    // Kept for the life of the program, so that libsecret gets this very connection.
    static GDBusConnection* connection = nullptr;
    if (connection)
        return true;
    connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error);
    if (!connection)
        return false;
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    return true;
}

void wipe(QByteArray& bytes)
{
    std::fill(bytes.begin(), bytes.end(), '\0');
}

} // namespace

QString StorePass::read(const QString& service, const QString& user)
{
    const QByteArray target = targetName(service, user).toUtf8();
    const QByteArray account = user.toUtf8();
    GError* error = nullptr;
    SecretValue* value = nullptr;
    if (connectSessionBus(&error))
        value = secret_password_lookup_binary_sync(credentialSchema(), nullptr, &error,
                                                   TargetAttribute, target.constData(),
                                                   UserAttribute, account.constData(), nullptr);
    if (error) {
        qWarning().noquote() << "Can not read credentials, error is" << describe(error);
        g_error_free(error);
        if (value)
            secret_value_unref(value);
        return QString();
    }
    if (!value) {
        qWarning().noquote() << "Can not read credentials, error is" << NotFound;
        return QString();
    }
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    const QString secret = QString::fromUtf8(bytes, int(length));
    secret_value_unref(value);
    return secret;
}

bool StorePass::save(const QString& service, const QString& user, const QString& secret)
{
    const QByteArray target = targetName(service, user).toUtf8();
    const QByteArray account = user.toUtf8();
    GError* error = nullptr;
    gboolean saved = FALSE;
    if (connectSessionBus(&error)) {
        QByteArray bytes = secret.toUtf8();
        SecretValue* value = secret_value_new(bytes.constData(), bytes.size(), "text/plain");
        wipe(bytes);
        // The default collection persists; the session collection would be gone after logout.
        saved = secret_password_store_binary_sync(credentialSchema(), SECRET_COLLECTION_DEFAULT,
                                                  target.constData(), value, nullptr, &error,
                                                  TargetAttribute, target.constData(),
                                                  UserAttribute, account.constData(), nullptr);
        secret_value_unref(value);
    }
    if (error) {
        qWarning().noquote() << "Credentials do not saved, error is" << describe(error);
        g_error_free(error);
        return false;
    }
    if (!saved) {
        qWarning().noquote() << "Credentials do not saved, error is" << "unknown";
        return false;
    }
    return true;
}

bool StorePass::remove(const QString& service, const QString& user)
{
    const QByteArray target = targetName(service, user).toUtf8();
    const QByteArray account = user.toUtf8();
    GError* error = nullptr;
    gboolean removed = FALSE;
    if (connectSessionBus(&error))
        removed = secret_password_clear_sync(credentialSchema(), nullptr, &error,
                                             TargetAttribute, target.constData(),
                                             UserAttribute, account.constData(), nullptr);
    if (error) {
        qWarning().noquote() << "Can not delete credentials, error is" << describe(error);
        g_error_free(error);
        return false;
    }
    if (!removed) {
        qWarning().noquote() << "Can not delete credentials, error is" << NotFound;
        return false;
    }
    return true;
}

QString StorePass::read(const QString&, const QString& service, const QString& user)
{
    return read(service, user);
}

bool StorePass::save(const QString&, const QString& service, const QString& user,
                     const QString& secret)
{
    return save(service, user, secret);
}

bool StorePass::remove(const QString&, const QString& service, const QString& user)
{
    return remove(service, user);
}
