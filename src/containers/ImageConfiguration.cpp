/*
 * Turns the bytes of an image configuration into an ImageConfiguration. parse first checks that
 * the text is a JSON object, then reads the top-level platform, the nested "config" process
 * defaults and "rootfs.diff_ids" through Members. Members maps absent or null members to empty
 * values and turns each wrong type into an ImageFormatError naming the caller's subject. Nested
 * objects are read by Members instances that share that subject, so every error names the document
 * rather than a member path.
 */
#include "containers/ImageConfiguration.h"

#include "containers/Descriptor.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

namespace tavolen::containers {

namespace {

// Reads members of one JSON object, each absent or null member giving the empty value.
class Members
{
public:
    Members(QJsonObject object, QString subject)
        : m_object(std::move(object))
        , m_subject(std::move(subject))
    {}

    [[nodiscard]] QString text(const QString &name) const
    {
        const QJsonValue value = m_object.value(name);
        // Undefined (missing) and JSON null both count as unset, so {"User": null} gives an empty
        // user rather than an error.
        if (isAbsent(value)) {
            return {};
        }
        if (!value.isString()) {
            throw wrongType(name, QStringLiteral("a text"));
        }
        return value.toString();
    }

    [[nodiscard]] QStringList texts(const QString &name) const
    {
        const QJsonValue value = m_object.value(name);
        if (isAbsent(value)) {
            return {};
        }
        if (!value.isArray()) {
            throw wrongType(name, QStringLiteral("a list of texts"));
        }
        QStringList result;
        // One non-text item, such as the 5 in ["a", 5], rejects the whole list rather than being
        // skipped.
        for (const QJsonValue item : value.toArray()) {
            if (!item.isString()) {
                throw wrongType(name, QStringLiteral("a list of texts"));
            }
            result.append(item.toString());
        }
        return result;
    }

    [[nodiscard]] QJsonObject object(const QString &name) const
    {
        const QJsonValue value = m_object.value(name);
        if (isAbsent(value)) {
            return {};
        }
        if (!value.isObject()) {
            throw wrongType(name, QStringLiteral("an object"));
        }
        return value.toObject();
    }

    // A missing "config" or "rootfs" yields an empty object, so every read through the returned
    // Members gives the empty value; the subject is passed on unchanged.
    [[nodiscard]] Members members(const QString &name) const { return {object(name), m_subject}; }

    [[nodiscard]] ImageFormatError wrongType(const QString &name, const QString &type) const
    {
        return {m_subject, QStringLiteral("%1 is not %2.").arg(name, type)};
    }

private:
    static bool isAbsent(const QJsonValue &value) { return value.isUndefined() || value.isNull(); }

    QJsonObject m_object;
    QString m_subject;
};

} // namespace

ImageConfiguration ImageConfiguration::parse(const QByteArray &json, const QString &subject)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    // Both malformed JSON and valid JSON of another shape, such as a top-level array, end here.
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        throw ImageFormatError(subject, QStringLiteral("it is not a JSON object."));
    }
    const Members root(document.object(), subject);
    const Members config = root.members(QStringLiteral("config"));

    ImageConfiguration result;
    result.os = root.text(QStringLiteral("os"));
    result.architecture = root.text(QStringLiteral("architecture"));
    result.env = config.texts(QStringLiteral("Env"));
    result.entrypoint = config.texts(QStringLiteral("Entrypoint"));
    result.cmd = config.texts(QStringLiteral("Cmd"));
    result.workingDir = config.text(QStringLiteral("WorkingDir"));
    result.user = config.text(QStringLiteral("User"));
    // Only the port names are kept; QJsonObject::keys returns them sorted, so
    // {"80/tcp":{},"443/tcp":{}} gives ["443/tcp", "80/tcp"].
    result.exposedPorts = config.object(QStringLiteral("ExposedPorts")).keys();
    const QJsonObject labels = config.object(QStringLiteral("Labels"));
    for (auto it = labels.begin(); it != labels.end(); ++it) {
        if (!it.value().isString()) {
            throw config.wrongType(QStringLiteral("Labels"), QStringLiteral("a map of texts"));
        }
        result.labels.insert(it.key(), it.value().toString());
    }
    for (const QString &text :
         root.members(QStringLiteral("rootfs")).texts(QStringLiteral("diff_ids"))) {
        // Each diff ID is checked before Digest::parse, so a bad entry is reported as an
        // ImageFormatError quoting the offending text; diffIds keeps the array's order, lowest
        // layer first.
        if (!core::Digest::isValid(text)) {
            throw ImageFormatError(subject,
                                   QStringLiteral("rootfs.diff_ids holds \"%1\", which is not a "
                                                  "sha256 digest.")
                                       .arg(text));
        }
        result.diffIds.append(core::Digest::parse(text));
    }
    return result;
}

} // namespace tavolen::containers
