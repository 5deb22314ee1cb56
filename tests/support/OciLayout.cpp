/*
 * Writes an OCI image layout to a folder from plain directories, using the tar and gzip programs.
 * Each layer folder is archived into a scratch tar, compressed, and stored as a content-addressed
 * blob. The digests of the uncompressed tars become the config's diff_ids, and those of the
 * compressed ones become the manifest's layer descriptors. The config, manifest and index are
 * built in that order, since each refers to the digest and size of the one before. Every file or
 * tool failure throws std::runtime_error naming the path or command.
 */
#include "support/OciLayout.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSysInfo>
#include <QTemporaryDir>

#include <stdexcept>

namespace tavolen::testing {

namespace {

[[noreturn]] void fail(const QString &message)
{
    throw std::runtime_error(message.toStdString());
}

// Hashes the bytes with SHA-256 and puts "sha256:" before the lowercase hex, giving a 71-character
// digest.
QString digestOf(const QByteArray &bytes)
{
    return QStringLiteral("sha256:")
           + QString::fromLatin1(
               QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        fail(QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
    }
    return file.readAll();
}

void writeAll(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || file.write(bytes) != bytes.size()) {
        fail(QStringLiteral("cannot write %1: %2").arg(path, file.errorString()));
    }
}

// Runs a program to completion, sending standard output to `outputFile` when one is given; no
// finish within 60 seconds, a crash or a nonzero exit code throws with the command line and what
// the program wrote to standard error.
void run(const QString &program, const QStringList &arguments, const QString &outputFile = {})
{
    QProcess process;
    if (!outputFile.isEmpty()) {
        process.setStandardOutputFile(outputFile);
    }
    process.start(program, arguments);
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit
        || process.exitCode() != 0) {
        fail(QStringLiteral("%1 %2 failed: %3")
                 .arg(program,
                      arguments.join(QLatin1Char(' ')),
                      QString::fromLocal8Bit(process.readAllStandardError())));
    }
}

// Stores the bytes under blobs/sha256/ in a file named by the hex part of their digest; mid(7)
// drops the seven characters of "sha256:". Identical content lands in the same file.
QString storeBlob(const QString &layoutFolder, const QByteArray &bytes)
{
    QString digest = digestOf(bytes);
    writeAll(layoutFolder + QStringLiteral("/blobs/sha256/") + digest.mid(7), bytes);
    return digest;
}

QJsonObject descriptor(const QString &mediaType, const QString &digest, qsizetype size)
{
    return QJsonObject{{QStringLiteral("mediaType"), mediaType},
                       {QStringLiteral("digest"), digest},
                       {QStringLiteral("size"), static_cast<double>(size)}};
}

// Each optional field enters the "config" object only when non-empty; exposed ports become keys
// with empty objects as values, and rootfs lists the diff IDs in layer order, lowest first.
QJsonObject configJson(const OciImageConfig &config, const QStringList &diffIds)
{
    QJsonObject process;
    if (!config.env.isEmpty()) {
        process.insert(QStringLiteral("Env"), QJsonArray::fromStringList(config.env));
    }
    if (!config.entrypoint.isEmpty()) {
        process.insert(QStringLiteral("Entrypoint"), QJsonArray::fromStringList(config.entrypoint));
    }
    if (!config.cmd.isEmpty()) {
        process.insert(QStringLiteral("Cmd"), QJsonArray::fromStringList(config.cmd));
    }
    if (!config.workingDir.isEmpty()) {
        process.insert(QStringLiteral("WorkingDir"), config.workingDir);
    }
    if (!config.user.isEmpty()) {
        process.insert(QStringLiteral("User"), config.user);
    }
    if (!config.exposedPorts.isEmpty()) {
        QJsonObject ports;
        for (const QString &port : config.exposedPorts) {
            ports.insert(port, QJsonObject());
        }
        process.insert(QStringLiteral("ExposedPorts"), ports);
    }
    if (!config.labels.isEmpty()) {
        QJsonObject labels;
        for (auto it = config.labels.cbegin(); it != config.labels.cend(); ++it) {
            labels.insert(it.key(), it.value());
        }
        process.insert(QStringLiteral("Labels"), labels);
    }
    return QJsonObject{
        {QStringLiteral("os"), config.os},
        {QStringLiteral("architecture"), config.architecture},
        {QStringLiteral("config"), process},
        {QStringLiteral("rootfs"),
         QJsonObject{{QStringLiteral("type"), QStringLiteral("layers")},
                     {QStringLiteral("diff_ids"), QJsonArray::fromStringList(diffIds)}}}};
}

} // namespace

QString OciImageConfig::currentArchitecture()
{
    const QString architecture = QSysInfo::buildCpuArchitecture();
    // Only x86_64 is renamed, to amd64; any other name Qt reports passes through unchanged.
    return architecture == QLatin1String("x86_64") ? QStringLiteral("amd64") : architecture;
}

OciLayout buildOciLayout(const QStringList &layerFolders,
                         const OciImageConfig &config,
                         const QString &layoutFolder,
                         const QStringList &tarOptions)
{
    if (!QDir().mkpath(layoutFolder + QStringLiteral("/blobs/sha256"))) {
        fail(QStringLiteral("cannot create %1").arg(layoutFolder));
    }
    // Holds the intermediate tar and gzip files; the folder and its contents go away when the
    // function returns, also when it throws.
    const QTemporaryDir scratch;
    if (!scratch.isValid()) {
        fail(QStringLiteral("no temporary folder: %1").arg(scratch.errorString()));
    }
    OciLayout layout;
    layout.folder = layoutFolder;
    QJsonArray layerDescriptors;
    for (const QString &folder : layerFolders) {
        // The same two scratch paths serve every layer; each pass rewrites them before reading
        // them back.
        const QString tarPath = scratch.filePath(QStringLiteral("layer.tar"));
        const QString gzipPath = scratch.filePath(QStringLiteral("layer.tar.gz"));
        // Numeric owner and group 0 make every entry root's, and sorting by name fixes the entry
        // order, so the same folder gives the same tar bytes and diff ID; the caller's options
        // come before the final "." that archives the folder's contents.
        const QStringList arguments = QStringList{QStringLiteral("--create"),
                                                  QStringLiteral("--file=") + tarPath,
                                                  QStringLiteral("--directory=") + folder,
                                                  QStringLiteral("--numeric-owner"),
                                                  QStringLiteral("--owner=0"),
                                                  QStringLiteral("--group=0"),
                                                  QStringLiteral("--sort=name")}
                                      + tarOptions + QStringList{QStringLiteral(".")};
        run(QStringLiteral("tar"), arguments);
        // -n leaves the original name and time stamp out of the gzip header, keeping the
        // compressed digest stable from run to run; the stream reaches gzipPath through standard
        // output.
        run(QStringLiteral("gzip"),
            {QStringLiteral("-n"), QStringLiteral("-c"), tarPath},
            gzipPath);
        // The diff ID hashes the uncompressed tar, while the stored blob and the layer digest are
        // those of the gzip file.
        layout.diffIds.append(digestOf(readAll(tarPath)));
        const QByteArray compressed = readAll(gzipPath);
        const QString digest = storeBlob(layoutFolder, compressed);
        layout.layerDigests.append(digest);
        layout.layers.append(compressed);
        layerDescriptors.append(
            descriptor(QStringLiteral("application/vnd.oci.image.layer.v1.tar+gzip"),
                       digest,
                       compressed.size()));
    }
    // The config needs every diff ID, so it is built only after all layers are archived.
    layout.config
        = QJsonDocument(configJson(config, layout.diffIds)).toJson(QJsonDocument::Compact);
    layout.configDigest = storeBlob(layoutFolder, layout.config);
    // With no layer folders the manifest still forms, with an empty layers array.
    const QJsonObject manifest{
        {QStringLiteral("schemaVersion"), 2},
        {QStringLiteral("mediaType"), QStringLiteral("application/vnd.oci.image.manifest.v1+json")},
        {QStringLiteral("config"),
         descriptor(QStringLiteral("application/vnd.oci.image.config.v1+json"),
                    layout.configDigest,
                    layout.config.size())},
        {QStringLiteral("layers"), layerDescriptors}};
    layout.manifest = QJsonDocument(manifest).toJson(QJsonDocument::Compact);
    layout.manifestDigest = storeBlob(layoutFolder, layout.manifest);
    const QJsonObject index{
        {QStringLiteral("schemaVersion"), 2},
        {QStringLiteral("manifests"),
         QJsonArray{descriptor(QStringLiteral("application/vnd.oci.image.manifest.v1+json"),
                               layout.manifestDigest,
                               layout.manifest.size())}}};
    // index.json and oci-layout sit at the layout's root and are not blobs; the index points at
    // the manifest by digest and size.
    writeAll(layoutFolder + QStringLiteral("/index.json"), QJsonDocument(index).toJson());
    writeAll(layoutFolder + QStringLiteral("/oci-layout"), R"({"imageLayoutVersion":"1.0.0"})");
    return layout;
}

} // namespace tavolen::testing
