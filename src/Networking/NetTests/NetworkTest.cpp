/*
 * Gives the tests their logging and their single report. The text and yes/no forms of
 * emitFinished() wrap their value in a map and end in the map form, which holds the guard against
 * a second report.
 */
#include "Networking/NetTests/NetworkTest.h"

#include "utils/QtJson.h"

Q_LOGGING_CATEGORY(lcNetCheck, "NetCheck")

NetworkTest::NetworkTest(const QString& name) : m_name(name)
{
    qCDebug(lcNetCheck).noquote() << m_name << "created";
}

NetworkTest::~NetworkTest()
{
    qCDebug(lcNetCheck).noquote() << m_name << "destroyed";
}

void NetworkTest::start()
{
    qCDebug(lcNetCheck).noquote() << m_name << "starting";
}

void NetworkTest::emitFinished(const QVariantMap& report)
{
    if (m_finished)
        return;
    // Set before the signal goes out, so that a slot causing another report is turned away.
    m_finished = true;
    qCDebug(lcNetCheck).noquote() << m_name << "finished:" << QString::fromUtf8(QtJson::serialize(report));
    emit finished(m_name, report);
    deleteLater();
}

void NetworkTest::emitFinished(const QString& result)
{
    emitFinished(QVariantMap{{QStringLiteral("result"), result}});
}

void NetworkTest::emitFinished(bool ok)
{
    emitFinished(ok ? QStringLiteral("ok") : QStringLiteral("error"));
}

void NetworkTest::emitProgress(const QVariantMap& report)
{
    emit progress(m_name, report);
}
