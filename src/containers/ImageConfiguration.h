#pragma once

#include "core/Digest.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

namespace tavolen::containers {

// The parts of an OCI image configuration that running a container needs: the platform, the
// process defaults and the uncompressed digests of the layers.
struct ImageConfiguration
{
    QString os;
    QString architecture;
    QStringList env;        // "NAME=value"
    QStringList entrypoint; // empty when the image sets none
    QStringList cmd;        // empty when the image sets none
    QString workingDir;
    QString user;
    QStringList exposedPorts; // "80/tcp", sorted
    QMap<QString, QString> labels;
    QList<core::Digest> diffIds; // digest of each layer's uncompressed tar, lowest layer first

    // Throws ImageFormatError naming `subject` when the text is not a configuration or a member
    // has the wrong type; members it does not name are ignored.
    [[nodiscard]] static ImageConfiguration parse(const QByteArray &json, const QString &subject);

    friend bool operator==(const ImageConfiguration &, const ImageConfiguration &) = default;
};

} // namespace tavolen::containers
