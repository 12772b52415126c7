/*
 * Turns a transfer's form data into CSV, XML or JSON bytes and writes them next to the received
 * file. write() drives the rest: it derives the path, decodes the stylesheet from the association
 * answer, builds the bytes and only then opens the file. The path and the content both choose
 * their format through extensionFor(), so a ticket's name and its bytes agree. The stylesheet
 * matters to XML alone; when it fails or yields only white space, the plain document is written
 * instead.
 */
#include "Xhr/Forms/FormDataTicket.h"

#include "Xhr/Forms/RefusingNetworkAccessManager.h"
#include "Xhr/Forms/RefusingUriResolver.h"
#include "utils/QtJson.h"

#include <QDebug>
#include <QDomDocument>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QXmlQuery>

namespace {

// Text of one CSV cell: on one line and without the separator.
QString csvCell(const QString& text)
{
    // Commas are replaced after the white space is collapsed, so "a, b" comes out with two spaces
    // between a and b. Quotes stay as they are.
    return text.simplified().replace(QLatin1Char(','), QLatin1Char(' '));
}

QString valueText(const QVariant& value)
{
    return value.type() == QVariant::Map || value.type() == QVariant::Hash ? QString() : value.toString();
}

// Form field names are free text: an element name keeps the characters XML allows and has
// '_' for the others, so that the document stays well formed.
QString elementName(const QString& key)
{
    // "2nd file" becomes "_2nd_file". Different keys can end in one name: "a b" and "a/b" both
    // give "a_b", and the document then holds two elements of that name.
    QString name;
    name.reserve(key.size() + 1);
    for (const QChar c : key) {
        const bool allowed = c.isLetterOrNumber() || c == QLatin1Char('_') || c == QLatin1Char('-')
                             || c == QLatin1Char('.');
        name.append(allowed ? c : QLatin1Char('_'));
    }
    // Digits, '-' and '.' may stand inside an XML name but not begin it. An empty key becomes "_".
    if (name.isEmpty() || !(name.at(0).isLetter() || name.at(0) == QLatin1Char('_')))
        name.prepend(QLatin1Char('_'));
    return name;
}

QString transformed(const QString& document, const QByteArray& stylesheet)
{
    // The query keeps plain pointers to these two and owns neither, so they are declared before it
    // and outlive it.
    RefusingUriResolver resolver;
    RefusingNetworkAccessManager network;
    QXmlQuery query(QXmlQuery::XSLT20);
    query.setUriResolver(&resolver);
    query.setNetworkAccessManager(&network);
    // For XSLT the focus has to be set before the stylesheet. This overload takes the document's
    // text, not an address to load.
    if (!query.setFocus(document))
        return QString();
    query.setQuery(QString::fromUtf8(stylesheet), QUrl());
    QString out;
    if (!query.isValid() || !query.evaluateTo(&out)) {
        qDebug() << "formDataToXml: the stylesheet gave no document";
        return QString();
    }
    return out;
}

} // namespace

QByteArray formDataToCsv(const QVariantMap& data)
{
    // Both lists grow in one pass over the map, in key order, so column n of the second line
    // belongs to key n of the first: a=1 and b="x,y" give "a,b" and "1,x y".
    QStringList keys;
    QStringList values;
    for (auto it = data.cbegin(); it != data.cend(); ++it) {
        keys << csvCell(it.key());
        values << csvCell(valueText(it.value()));
    }
    return (keys.join(QLatin1Char(',')) + QLatin1Char('\n') + values.join(QLatin1Char(','))).toUtf8();
}

QByteArray formDataToXml(const QVariantMap& data, const QByteArray& stylesheet)
{
    QDomDocument document;
    QDomElement root = document.createElement(QStringLiteral("formData"));
    document.appendChild(root);
    for (auto it = data.cbegin(); it != data.cend(); ++it) {
        QDomElement element = document.createElement(elementName(it.key()));
        element.appendChild(document.createTextNode(valueText(it.value())));
        root.appendChild(element);
    }
    const QString text = document.toString(1);
    if (!stylesheet.isEmpty()) {
        // XmlPatterns ends every result with a line break: a stylesheet that wrote nothing
        // gives white space only.
        const QString result = transformed(text, stylesheet);
        if (!result.trimmed().isEmpty())
            return result.toUtf8();
    }
    return text.toUtf8();
}

QString FormDataTicket::extensionFor(const QString& format)
{
    // The comparison is case-sensitive and exact for "csv": "CSV" and "csv2" both fall through to
    // JSON.
    if (format == QLatin1String("csv"))
        return QStringLiteral("csv");
    if (format.startsWith(QLatin1String("xml")))
        return QStringLiteral("xml");
    return QStringLiteral("json");
}

QByteArray FormDataTicket::stylesheetFromAnswer(const QVariant& answer)
{
    if (!answer.isValid())
        return QByteArray();
    const QString dataUrl = answer.toMap().value(QStringLiteral("conversionFile")).toString();
    // "data:text/xsl;base64,PGE+" decodes "PGE+" to "<a>". Without a comma the index is -1, and
    // mid(0) passes the whole string to the decoder.
    const int comma = dataUrl.indexOf(QLatin1Char(','));
    return QByteArray::fromBase64(dataUrl.mid(comma + 1).toLatin1());
}

QByteArray FormDataTicket::content(const QString& format, const QVariantMap& data, const QByteArray& stylesheet)
{
    const QString extension = extensionFor(format);
    if (extension == QLatin1String("csv"))
        return formDataToCsv(data);
    if (extension == QLatin1String("xml"))
        return formDataToXml(data, stylesheet);
    return QtJson::serialize(data);
}

QString FormDataTicket::ticketPath(const QString& filePath, const QString& format)
{
    return filePath + QLatin1Char('.') + extensionFor(format);
}

bool FormDataTicket::write(int serial, const QString& format, const QVariantMap& data, const QString& filePath,
                           const QVariant& associationAnswer)
{
    if (filePath.isEmpty()) {
        qDebug() << serial << "failed to save form data ticket to file: no file to put it beside";
        return false;
    }
    const QString path = ticketPath(filePath, format);
    // A link in the ticket's place would carry the write somewhere else.
    if (QFileInfo(path).isSymLink()) {
        qDebug() << serial << "failed to save form data ticket to file: a link is in its place";
        return false;
    }
    // The bytes are complete before the file is opened, because opening truncates an earlier
    // ticket.
    const QByteArray bytes = content(format, data, stylesheetFromAnswer(associationAnswer));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        qDebug() << serial << "failed to save form data ticket to file";
        return false;
    }
    return file.write(bytes) == bytes.size();
}
