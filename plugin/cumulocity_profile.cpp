// Connector identity, thin-edge.io installation, certificates, the service
// shim, broker and agent supervision, the cloud profile and its connection,
// and the connection health check.
#include "cumulocity.h"

#include "cumulocity_internal.h"

using namespace CumulocityInternal;

// ===========================================================================
// Identity, certificates, shim, broker and agent
// ===========================================================================

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QMutexLocker>

// The texts are compiled in; registering them explicitly keeps them available
// also where the plug-in's objects are linked from a static archive.
static void initConnectorResources() { Q_INIT_RESOURCE(resources); }

namespace {
namespace ident {

const QString kInstallScriptPath = QStringLiteral("/opt/NEB/scripts/thinedge_install.sh");
const QString kDefaultPluginDirectory = QStringLiteral("/opt/NEB/plugins");
const QString kShimPath = QStringLiteral("/usr/local/bin/tedge-service-manager");
const QString kSystemConfigPath = QStringLiteral("/etc/tedge/system.toml");
const QString kShimResource = QStringLiteral(":/cumulocity/tedge-service-manager");
const QString kSystemConfigResource = QStringLiteral(":/cumulocity/system.toml");
const QString kMosquittoLogPath = QStringLiteral("/tmp/mosquitto-c8y.log");
const QString kAgentLogPath = QStringLiteral("/tmp/tedge-agent.log");
const QString kMosquittoConfig = QStringLiteral(" -c /etc/mosquitto/mosquitto.conf");
const QString kBrokerProbe = processProbeCommand(QStringLiteral("mosquitto"));
const QString kAgentProbe = processProbeCommand(QStringLiteral("tedge-agent"));
const QString kPid1Probe = QStringLiteral("cat /proc/1/comm 2>/dev/null");
const QString kCertificateFileName = QStringLiteral("Cumulocity certificate");
const QString kCertificateFileDescription =
    QStringLiteral("Public Cumulocity device certificate for onboarding or trusted certificate "
                   "upload.");

QString run(const QString &command) { return Tools::executeShellCommand(command, true); }

// Probes for tedge, mosquitto and openssl run with the host flag cleared.
QString probeTool(const QString &command) { return Tools::executeShellCommand(command, false); }

QString pluginDirectoryOr(const QString &setting)
{
    return setting.isEmpty() ? kDefaultPluginDirectory : setting;
}

QString exportedCopyDirectory(const QString &pluginDirectory)
{
    return pluginDirectory + QStringLiteral("/cumulocity/files");
}

QString exportedCopyFileName(const QString &uuid)
{
    return QStringLiteral("neb-connect-certificate-") + uuid + QStringLiteral(".pem");
}

// Whole content of a small file; empty when it is missing or unreadable.
QString readFileText(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readAll());
}

QString readStoredOnboardingMode(const QString &path)
{
    return readFileText(path).trimmed().toLower();
}

void readStoredIdentity(const QString &path, QString *tenant, QString *deviceId)
{
    tenant->clear();
    deviceId->clear();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return;
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return;
    const QJsonObject object = document.object();
    *tenant = normalizeTenantAddress(object.value(QStringLiteral("tenant")).toString().trimmed());
    *deviceId = object.value(QStringLiteral("device_id")).toString().trimmed();
}

QByteArray resourceBytes(const QString &resource)
{
    initConnectorResources();
    QFile file(resource);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

void clearCertificateAttempt(const DeviceInstancePlugin *device)
{
    if (!device)
        return;
    Cumulocity::withDeviceState(device->id, [](Cumulocity::DeviceState &state) {
        state.certificateAttemptAt = QDateTime();
        state.certificateAttemptError.clear();
    });
}

void recordCertificateAttempt(const DeviceInstancePlugin *device, const QString &message)
{
    if (!device)
        return;
    const QDateTime now = currentUtc();
    Cumulocity::withDeviceState(device->id, [&](Cumulocity::DeviceState &state) {
        state.certificateAttemptAt = now;
        state.certificateAttemptError = message;
    });
}

// The message that holds enrollment back while the last failed download is
// younger than the retry window; empty when a download may run now.
QString certificateRetryMessage(const DeviceInstancePlugin *device)
{
    if (!device)
        return QString();
    const QDateTime now = currentUtc();
    QDateTime attemptAt;
    QString message;
    Cumulocity::withDeviceState(device->id, [&](const Cumulocity::DeviceState &state) {
        attemptAt = state.certificateAttemptAt;
        message = state.certificateAttemptError;
    });
    if (!attemptAt.isValid())
        return QString();
    const qint64 elapsed = attemptAt.secsTo(now);
    // A clock set back gives a negative age: the window does not apply.
    if (elapsed < 0 || elapsed >= kCertificateEnrollmentRetrySeconds)
        return QString();
    if (message.isEmpty()) {
        message = QStringLiteral("Previous thin-edge certificate download attempt did not complete "
                                 "successfully.");
    }
    return message + QStringLiteral(" Next retry in %1 seconds.")
                         .arg(kCertificateEnrollmentRetrySeconds - elapsed);
}

bool isHandledIdentityChange(const DeviceInstancePlugin *device, const QString &change)
{
    if (!device)
        return false;
    return Cumulocity::withDeviceState(device->id, [&change](const Cumulocity::DeviceState &state) {
        return state.handledIdentityChange == change;
    });
}

void setHandledIdentityChange(const DeviceInstancePlugin *device, const QString &change)
{
    if (!device)
        return;
    Cumulocity::withDeviceState(device->id, [&change](Cumulocity::DeviceState &state) {
        state.handledIdentityChange = change;
    });
}

// The one-time password is a secret: whatever the download printed is
// reported with it masked.
QString withoutSecret(QString text, const QString &secret)
{
    if (!secret.isEmpty())
        text.replace(secret, QStringLiteral("****"));
    return text;
}

} // namespace ident
} // namespace

bool Cumulocity::resetConnectorIdentity(const QString &profile, DeviceInstancePlugin *device,
                                        const QString &reason, QString *error)
{
    const QString uuid = m_host.getUuid().trimmed();
    const ConnectorIdentityPaths paths = connectorIdentityPaths(uuid, profile);
    const QString suffix = connectorProfileSuffix(profile);
    const QString pluginDirectory =
        ident::pluginDirectoryOr(m_host.getSetting(QStringLiteral("plugin_directory")));
    const QString exportedCopy = ident::exportedCopyDirectory(pluginDirectory) + QLatin1Char('/')
        + ident::exportedCopyFileName(uuid);

    QStringList present = {paths.onboardingModePath, paths.identityPath, paths.bridgeConfigPath,
                           kWritableItemsStatePath};
    if (!uuid.isEmpty())
        present << paths.certificatePath << paths.keyPath << exportedCopy;
    bool anythingThere = false;
    for (const QString &path : present) {
        if (QFileInfo::exists(path)) {
            anythingThere = true;
            break;
        }
    }
    const bool mapperRunning = isMapperProcessRunning(profile);

    if (!anythingThere && !mapperRunning) {
        if (!device)
            clearDeviceStates();
        return true;
    }

    logInfo(QStringLiteral("Resetting connector identity for profile '") + profile
            + QStringLiteral("'. Reason: ") + reason);

    const QString disconnect = formatCommandOutput(ident::run(
        QStringLiteral("tedge disconnect c8y --profile ") + shellQuote(profile)
        + QStringLiteral(" 2>&1")));
    if (!disconnect.isEmpty()
        && !disconnect.contains(QLatin1String("not connected"), Qt::CaseInsensitive)
        && !disconnect.contains(QLatin1String("already disconnected"), Qt::CaseInsensitive)) {
        logInfo(QStringLiteral("tedge disconnect output during identity reset: ") + disconnect);
    }

    ident::run(QStringLiteral("systemctl stop tedge-mapper-c8y@") + shellQuote(profile)
               + QStringLiteral(" 2>/dev/null || true"));
    ident::run(QStringLiteral("tedgectl stop tedge-mapper-c8y@") + shellQuote(profile)
               + QStringLiteral(" 2>/dev/null || true"));
    ident::run(mapperKillCommand(profile));
    ident::run(mapperEnvironmentKillCommand(profile));

    QStringList artifacts = {paths.certificatePath, paths.keyPath,  paths.onboardingModePath,
                             paths.identityPath,    paths.bridgeConfigPath, kWritableItemsStatePath};
    if (!uuid.isEmpty()) {
        // Matched as a plain substring, so characters of the UUID never act
        // as wildcards.
        const QString marker = uuid + QLatin1Char('-') + suffix;
        for (const QString &directory : {kConnectorCertExportDir, kConnectorKeyDir}) {
            const QFileInfoList entries =
                QDir(directory).entryInfoList(QDir::Files | QDir::Hidden);
            for (const QFileInfo &entry : entries) {
                if (entry.fileName().contains(marker))
                    artifacts.append(entry.absoluteFilePath());
            }
        }
    }
    artifacts.removeDuplicates();

    for (const QString &path : artifacts) {
        if (path.isEmpty() || !QFileInfo::exists(path))
            continue;
        if (!QFile::remove(path)) {
            const QString message =
                QStringLiteral("Failed to remove connector identity artifact: ") + path;
            logWarning(message);
            return fail(error, message);
        }
    }

    if (!uuid.isEmpty() && !syncConnectorCertificateExport(nullptr, error))
        return false;

    if (!device)
        clearDeviceStates();
    else
        clearIdentityState(device->id);

    if (device) {
        m_host.setSetting(QStringLiteral("cumulocity_location_sync_payload_%1").arg(device->id),
                          QString());
    }
    return true;
}

bool Cumulocity::ensureThinEdge(DeviceInstancePlugin *device)
{
    if (!ident::probeTool(toolProbeCommand(QStringLiteral("tedge"))).trimmed().isEmpty())
        return true;

    const int key = device ? device->id : -1;
    // One installation attempt per device; a failed one is not repeated, but
    // its reason is reported again.
    const bool firstAttempt = withDeviceState(key, [device](DeviceState &state) {
        if (state.thinEdgeChecked) {
            if (device)
                device->lastError = state.thinEdgeInstallError;
            return false;
        }
        state.thinEdgeChecked = true;
        return true;
    });
    if (!firstAttempt)
        return false;

    const auto failInstall = [this, device, key](const QString &message) {
        withDeviceState(key,
                        [&message](DeviceState &state) { state.thinEdgeInstallError = message; });
        return failDevice(device, message);
    };

    if (!Tools::fileExists(ident::kInstallScriptPath))
        return failInstall(QStringLiteral("thin-edge install script not found at ")
                           + ident::kInstallScriptPath);

    logInfo(QStringLiteral("thin-edge not found. Installing packages via ")
            + ident::kInstallScriptPath
            + QStringLiteral(" (skip default fleet profile configuration)."));
    const QString installOutput = formatCommandOutput(
        ident::run(ident::kInstallScriptPath + QStringLiteral(" --skip-fleet-manager-config 2>&1")));

    if (ident::probeTool(toolProbeCommand(QStringLiteral("tedge"))).trimmed().isEmpty()) {
        QString message = QStringLiteral("thin-edge installation failed or tedge is still unavailable.");
        // The script may echo the device's settings back; the password stays
        // out of what is kept and shown.
        const QString tail = errorOutputTail(ident::withoutSecret(
            installOutput,
            connectorOneTimePasswordValue(device ? device->settings : QMap<QString, QString>())));
        if (!tail.isEmpty())
            message += QStringLiteral(" Install script output tail: ") + tail;
        return failInstall(message);
    }
    return true;
}

bool Cumulocity::ensureDeviceCertificateConfig(DeviceInstancePlugin *device, const QString &profile,
                                               const QString &tenant, const QString &deviceId,
                                               const QString &previousTenant,
                                               const QString &previousDeviceId, bool *changed,
                                               QString *error)
{
    // Runs a configuration command; false (with the error text set) when its
    // output reports an error.
    const auto commandStep = [this, error](const QString &command, const QString &label) {
        const QString output =
            formatCommandOutput(ident::run(command + QStringLiteral(" 2>&1")));
        if (commandHasError(output))
            return fail(error, label + QStringLiteral(". ") + output);
        if (!output.isEmpty())
            logInfo(label + QStringLiteral(" output: ") + output);
        return true;
    };

    bool localChanged = false;

    const QString uuid = m_host.getUuid().trimmed();
    if (uuid.isEmpty())
        return fail(
            error,
            QStringLiteral("Device UUID is empty. Cannot configure thin-edge certificates."));

    const QMap<QString, QString> settings = device ? device->settings : QMap<QString, QString>();
    const QString mode = connectorOnboardingModeValue(settings);
    const QString otp = connectorOneTimePasswordValue(settings);
    const ConnectorIdentityPaths paths = connectorIdentityPaths(uuid, profile);
    const bool otpMode = mode == QLatin1String("otp");

    if (!QDir().mkpath(kConnectorCertExportDir)) {
        return fail(error,
                    QStringLiteral("Failed to create thin-edge certificate directory: ")
                        + kConnectorCertExportDir);
    }
    if (!QDir().mkpath(kConnectorKeyDir))
        return fail(
            error, QStringLiteral("Failed to create thin-edge key directory: ") + kConnectorKeyDir);

    const QString quotedProfile = shellQuote(profile);
    const QString currentCertPath =
        ident::run(QStringLiteral("tedge config get c8y.device.cert_path --profile ")
                   + quotedProfile + QStringLiteral(" 2>/dev/null"))
            .trimmed();
    if (currentCertPath != paths.certificatePath) {
        if (!commandStep(QStringLiteral("tedge config set c8y.device.cert_path ")
                             + shellQuote(paths.certificatePath) + QStringLiteral(" --profile ")
                             + quotedProfile,
                         QStringLiteral("Setting c8y.device.cert_path for profile '") + profile
                             + QLatin1Char('\''))) {
            return false;
        }
        localChanged = true;
    }
    const QString currentKeyPath =
        ident::run(QStringLiteral("tedge config get c8y.device.key_path --profile ")
                   + quotedProfile + QStringLiteral(" 2>/dev/null"))
            .trimmed();
    if (currentKeyPath != paths.keyPath) {
        if (!commandStep(QStringLiteral("tedge config set c8y.device.key_path ")
                             + shellQuote(paths.keyPath) + QStringLiteral(" --profile ")
                             + quotedProfile,
                         QStringLiteral("Setting c8y.device.key_path for profile '") + profile
                             + QLatin1Char('\''))) {
            return false;
        }
        localChanged = true;
    }

    QString storedMode = ident::readStoredOnboardingMode(paths.onboardingModePath);
    QString storedTenant;
    QString storedDeviceId;
    ident::readStoredIdentity(paths.identityPath, &storedTenant, &storedDeviceId);

    // The identity file wins; the profile's current values only stand in
    // for a missing one.
    const QString knownTenant =
        storedTenant.isEmpty() ? normalizeTenantAddress(previousTenant) : storedTenant;
    const QString knownDeviceId =
        storedDeviceId.isEmpty() ? previousDeviceId.trimmed() : storedDeviceId;
    const bool tenantChanged = !knownTenant.isEmpty() && knownTenant != tenant;
    const bool deviceIdChanged = !knownDeviceId.isEmpty() && knownDeviceId != deviceId;

    // Once a change has reset the identity, the profile keeps naming the old
    // tenant and ID until an enrollment for the new one succeeds; the same
    // change seen again is the one already handled, so a failed enrollment
    // stays held back instead of being reset and retried on every call.
    const QString identityChange = knownTenant + QLatin1Char('\n') + knownDeviceId
        + QLatin1Char('\n') + tenant + QLatin1Char('\n') + deviceId;
    if ((tenantChanged || deviceIdChanged) && ident::isHandledIdentityChange(device, identityChange))
        storedMode.clear();
    else if (tenantChanged || deviceIdChanged) {
        if (otpMode && otp.isEmpty()) {
            return fail(error,
                        QStringLiteral("One-time password is required to reprovision the connector "
                                       "after tenant or device ID changes."));
        }
        QString reason = QStringLiteral("Connector identity changed");
        if (tenantChanged && deviceIdChanged) {
            reason += QStringLiteral(" (tenant '%1' -> '%2', device ID '%3' -> '%4').")
                          .arg(knownTenant, tenant, knownDeviceId, deviceId);
        } else if (tenantChanged) {
            reason += QStringLiteral(" (tenant '%1' -> '%2').").arg(knownTenant, tenant);
        } else {
            reason += QStringLiteral(" (device ID '%1' -> '%2').").arg(knownDeviceId, deviceId);
        }
        if (!resetConnectorIdentity(profile, device, reason, error))
            return false;
        localChanged = true;
        ident::clearCertificateAttempt(device);
        ident::setHandledIdentityChange(device, identityChange);
        storedMode.clear();
    }

    if (!storedMode.isEmpty() && storedMode != mode) {
        if (otpMode && otp.isEmpty()) {
            return fail(error,
                        QStringLiteral("One-time password is required to switch the connector to "
                                       "OTP onboarding mode."));
        }
        QFile::remove(paths.certificatePath);
        QFile::remove(paths.keyPath);
        localChanged = true;
        ident::clearCertificateAttempt(device);
    }

    if (!QFileInfo::exists(paths.certificatePath) || !QFileInfo::exists(paths.keyPath)) {
        if (otpMode) {
            if (otp.isEmpty()) {
                return fail(error,
                            QStringLiteral("One-time password is required when connector "
                                           "onboarding mode is OTP."));
            }
            const QString heldBack = ident::certificateRetryMessage(device);
            if (!heldBack.isEmpty())
                return fail(error, heldBack);

            const QString label = QStringLiteral("Downloading thin-edge device certificate for "
                                                 "profile '")
                + profile + QLatin1Char('\'');
            QString rawOutput;
            QString runError;
            const bool finished = runShellCommandWithTimeout(
                QStringLiteral("tedge cert download c8y --device-id ") + shellQuote(deviceId)
                    + QStringLiteral(" --one-time-password ") + shellQuote(otp)
                    + QStringLiteral(" --url ") + shellQuote(tenant) + QStringLiteral(" --profile ")
                    + quotedProfile + QStringLiteral(" 2>&1"),
                true, kCertificateEnrollmentTimeoutMs, &rawOutput, &runError);
            // Judged as printed: masking first could cut an error word that
            // shares letters with the password. Only what is kept or shown is
            // masked.
            const QString formatted = formatCommandOutput(rawOutput);
            const bool rejected = commandHasError(formatted);
            const QString output = ident::withoutSecret(formatted, otp);
            if (!finished) {
                QString message = label;
                if (!runError.isEmpty())
                    message += QStringLiteral(". ") + ident::withoutSecret(runError, otp);
                if (!output.isEmpty())
                    message += QLatin1Char(' ') + output;
                ident::recordCertificateAttempt(device, message);
                return fail(error, message);
            }
            if (rejected) {
                const QString message = label + QStringLiteral(". ") + output;
                ident::recordCertificateAttempt(device, message);
                return fail(error, message);
            }
            ident::clearCertificateAttempt(device);
            if (!output.isEmpty())
                logInfo(label + QStringLiteral(" output: ") + output);
        } else {
            if (!commandStep(QStringLiteral("tedge cert create c8y --device-id ")
                                 + shellQuote(deviceId) + QStringLiteral(" --profile ")
                                 + quotedProfile,
                             QStringLiteral("Creating thin-edge device certificate for profile '")
                                 + profile + QLatin1Char('\''))) {
                return false;
            }
        }
        localChanged = true;
    }

    if (!QFileInfo::exists(paths.certificatePath) || !QFileInfo::exists(paths.keyPath)) {
        return fail(error,
                    QStringLiteral("thin-edge certificate files are missing after creation. "
                                   "cert=%1 key=%2")
                        .arg(paths.certificatePath, paths.keyPath));
    }

    ident::clearCertificateAttempt(device);

    if (!writeWholeFile(paths.onboardingModePath, mode.toUtf8())) {
        return fail(error,
                    QStringLiteral("Failed to persist connector onboarding mode at ")
                        + paths.onboardingModePath);
    }
    QJsonObject identity;
    identity.insert(QStringLiteral("device_id"), deviceId);
    identity.insert(QStringLiteral("tenant"), tenant);
    if (!writeWholeFile(paths.identityPath, QJsonDocument(identity).toJson(QJsonDocument::Compact))) {
        return fail(error,
                    QStringLiteral("Failed to persist connector identity state at ")
                        + paths.identityPath);
    }
    // The identity file now names the new identity: nothing is pending.
    ident::setHandledIdentityChange(device, QString());

    if (!syncConnectorCertificateExport(device, error))
        return false;

    if (changed)
        *changed = localChanged;
    return true;
}

bool Cumulocity::syncConnectorCertificateExport(const DeviceInstancePlugin *, QString *error)
{
    const QString uuid = m_host.getUuid().trimmed();
    if (uuid.isEmpty())
        return fail(error,
                    QStringLiteral("UUID not available. Cannot export connector certificate."));

    const QString setting = m_host.getSetting(QStringLiteral("plugin_directory"));
    if (setting.isEmpty()) {
        logWarning(QStringLiteral("Plugin directory setting missing. Falling back to ")
                   + ident::kDefaultPluginDirectory);
    }
    const QString directory = ident::exportedCopyDirectory(ident::pluginDirectoryOr(setting));
    if (!QDir().mkpath(directory))
        return fail(error,
                    QStringLiteral("Failed to create connector files directory: ") + directory);

    // One copy per host: always the certificate of the default profile.
    const QString source = connectorIdentityPaths(uuid, kDefaultProfile).certificatePath;
    const QString fileName = ident::exportedCopyFileName(uuid);
    const QString target = directory + QLatin1Char('/') + fileName;
    const QList<FileInstancePlugin> records =
        m_host.getPluginFiles(QStringLiteral("cumulocity"), false, false);

    if (!QFileInfo::exists(source)) {
        if (QFileInfo::exists(target))
            QFile::remove(target);
        for (const FileInstancePlugin &record : records) {
            if (record.fileName == fileName) {
                FileInstancePlugin copy = record;
                m_host.deletePluginFile(&copy);
            }
        }
        return true;
    }

    QFile sourceFile(source);
    if (!sourceFile.open(QIODevice::ReadOnly)
        || !writeWholeFile(target, sourceFile.readAll(),
                           QFileDevice::ReadOwner | QFileDevice::WriteOwner
                               | QFileDevice::ReadGroup | QFileDevice::ReadOther)) {
        return fail(error,
                    QStringLiteral("Failed to export connector certificate to %1").arg(target));
    }
    QString ownershipError;
    if (!applyParentOwnership(directory, target, &ownershipError))
        return fail(error, ownershipError);

    for (const FileInstancePlugin &record : records) {
        if (record.fileName == fileName)
            return true;
    }
    FileInstancePlugin record;
    record.id = 0;
    record.name = ident::kCertificateFileName;
    record.description = ident::kCertificateFileDescription;
    record.size = -1;
    record.fileName = fileName;
    m_host.addPluginFile(&record);
    return true;
}

QString Cumulocity::buildExpiredCertificateError(const QString &profile)
{
    if (ident::probeTool(toolProbeCommand(QStringLiteral("openssl"))).trimmed().isEmpty())
        return QString();
    const QString uuid = m_host.getUuid().trimmed();
    if (uuid.isEmpty())
        return QString();
    const QString certificate = connectorIdentityPaths(uuid, profile).certificatePath;
    if (!QFileInfo::exists(certificate))
        return QString();

    const QString quoted = shellQuote(certificate);
    const QString output =
        ident::run(QStringLiteral("if openssl x509 -in ") + quoted
                   + QStringLiteral(" -noout -checkend 0 >/dev/null 2>&1; then echo VALID; else "
                                    "echo EXPIRED; openssl x509 -in ")
                   + quoted + QStringLiteral(" -noout -enddate 2>/dev/null; fi"))
            .trimmed();
    if (output.isEmpty() || output.startsWith(QLatin1String("VALID")))
        return QString();

    const QStringList lines = output.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    if (lines.isEmpty() || lines.first() != QLatin1String("EXPIRED"))
        return QString();

    QString detail;
    if (lines.size() > 1) {
        QString end = lines.at(1).trimmed();
        if (end.startsWith(QLatin1String("notAfter=")))
            end = end.mid(9);
        if (!end.isEmpty())
            detail = QStringLiteral(" Expired at ") + end + QLatin1Char('.');
    }
    return QStringLiteral("Connector device certificate is expired.") + detail;
}

bool Cumulocity::ensureServiceManagerShim(DeviceInstancePlugin *device)
{
    if (ident::run(ident::kPid1Probe).trimmed() == QLatin1String("systemd"))
        return true;
    if (isServiceManagerShimConfigured())
        return true;

    if (!writeWholeFile(ident::kShimPath, ident::resourceBytes(ident::kShimResource))) {
        return failDevice(
            device,
            QStringLiteral("Failed to write thin-edge Docker service manager shim to ")
                + ident::kShimPath);
    }
    ident::run(QStringLiteral("chmod +x ") + shellQuote(ident::kShimPath));

    if (!writeWholeFile(ident::kSystemConfigPath,
                        ident::resourceBytes(ident::kSystemConfigResource))) {
        return failDevice(device,
                          QStringLiteral("Failed to write thin-edge system configuration to ")
                              + ident::kSystemConfigPath);
    }

    markServiceManagerShimConfigured();
    logInfo(QStringLiteral("Configured thin-edge Docker service manager shim for profile-aware "
                           "service startup."));
    return true;
}

bool Cumulocity::ensureMosquittoRunning(DeviceInstancePlugin *device)
{
    // Serialises broker starts, so two callers never start two brokers.
    static QMutex brokerStartupMutex;
    QMutexLocker lock(&brokerStartupMutex);

    const QString pid1 = ident::run(ident::kPid1Probe).trimmed();
    const bool brokerRunning = !ident::run(ident::kBrokerProbe).trimmed().isEmpty();

    switch (mosquittoStartup(pid1, brokerRunning)) {
    case MosquittoRefuseUnknownPid1:
        return failDevice(device,
                          QStringLiteral("Cannot determine PID 1, refusing to start an "
                                         "unmanaged Mosquitto broker."));
    case MosquittoUseSystemd: {
        const QString state =
            ident::run(QStringLiteral("systemctl start mosquitto >/dev/null 2>&1 && systemctl "
                                      "is-active mosquitto 2>/dev/null"))
                .trimmed();
        if (state == QLatin1String("active"))
            return true;
        return failDevice(
            device,
            QStringLiteral("Mosquitto systemd service failed to start. Check journalctl -u "
                           "mosquitto and /var/log/mosquitto/mosquitto.log for errors or an "
                           "unmanaged broker occupying port 1883."));
    }
    case MosquittoAlreadyRunning:
        return true;
    default:
        break;
    }

    QString program = ident::probeTool(toolProbeCommand(QStringLiteral("mosquitto"))).trimmed();
    if (program.isEmpty()) {
        for (const QString &candidate :
             {QStringLiteral("/usr/sbin/mosquitto"), QStringLiteral("/usr/bin/mosquitto"),
              QStringLiteral("/sbin/mosquitto"), QStringLiteral("/bin/mosquitto")}) {
            if (Tools::fileExists(candidate)) {
                program = candidate;
                break;
            }
        }
    }
    if (program.isEmpty()) {
        return failDevice(device,
                          QStringLiteral("Mosquitto binary not found, cannot recover "
                                         "thin-edge bridge in container mode."));
    }

    ident::run(QStringLiteral("nohup ") + shellQuote(program) + ident::kMosquittoConfig
               + QStringLiteral(" >> ") + shellQuote(ident::kMosquittoLogPath)
               + QStringLiteral(" 2>&1 &"));
    ident::run(QStringLiteral("sleep 1"));
    if (!ident::run(ident::kBrokerProbe).trimmed().isEmpty()) {
        logInfo(QStringLiteral("Mosquitto started using container fallback."));
        return true;
    }

    const QString tail = formatCommandOutput(ident::run(
        QStringLiteral("tail -n 20 ") + shellQuote(ident::kMosquittoLogPath)
        + QStringLiteral(" 2>/dev/null")));
    QString message = QStringLiteral("Mosquitto is not running after container fallback start.");
    if (!tail.isEmpty())
        message += QStringLiteral(" Mosquitto log tail: ") + tail;
    return failDevice(device, message);
}

bool Cumulocity::ensureAgentRunning(DeviceInstancePlugin *device)
{
    // Without tedge-agent installed there is nothing to keep running.
    if (ident::run(toolProbeCommand(QStringLiteral("tedge-agent"))).trimmed().isEmpty())
        return true;
    if (!ident::run(ident::kAgentProbe).trimmed().isEmpty())
        return true;

    const QString startOutput =
        formatCommandOutput(ident::run(QStringLiteral("tedgectl start tedge-agent 2>&1")));
    if (!startOutput.isEmpty() && !commandHasError(startOutput))
        logInfo(QStringLiteral("tedge-agent start output: ") + startOutput);
    ident::run(QStringLiteral("sleep 1"));
    if (!ident::run(ident::kAgentProbe).trimmed().isEmpty())
        return true;

    // The log is appended to by every attempt: only what this one wrote
    // belongs in its error text, which otherwise grows with each failure.
    const qint64 logOffset = QFileInfo(ident::kAgentLogPath).size();
    ident::run(QStringLiteral("nohup tedge-agent >> ") + shellQuote(ident::kAgentLogPath)
               + QStringLiteral(" 2>&1 &"));
    ident::run(QStringLiteral("sleep 1"));
    if (!ident::run(ident::kAgentProbe).trimmed().isEmpty()) {
        logInfo(QStringLiteral("tedge-agent started using container fallback."));
        return true;
    }

    const QString tail = errorOutputTail(formatCommandOutput(ident::run(
        QStringLiteral("tail -c +") + QString::number(logOffset + 1) + QLatin1Char(' ')
        + shellQuote(ident::kAgentLogPath) + QStringLiteral(" 2>/dev/null | tail -n 20"))));
    QString message = QStringLiteral("tedge-agent is not running.");
    if (!tail.isEmpty())
        message += QStringLiteral(" tedge-agent log tail: ") + tail;
    return failDevice(device, message);
}

// ===========================================================================
// Profile configuration, connect and recovery, connection health
// ===========================================================================

#include <QElapsedTimer>
#include <QMutexLocker>

#include <future>
#include <system_error>

namespace CumulocityProfileListing {

// One value of a "tedge config list" listing. Lines hold a key, "=" or ":",
// and the value, possibly quoted. Exported (not in the anonymous namespace) so
// the line forms can be tested directly.
QString configurationValue(const QString &listing, const QString &key)
{
    const QStringList lines = listing.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString &rawLine : lines) {
        const QString line = rawLine.trimmed();
        if (!line.startsWith(key))
            continue;

        QString rest = line.mid(key.size()).trimmed();
        if (rest.startsWith(QLatin1Char('=')) || rest.startsWith(QLatin1Char(':'))) {
            rest = rest.mid(1);
        } else {
            const int equals = line.indexOf(QLatin1Char('='));
            const int colon = line.indexOf(QLatin1Char(':'));
            int separator = -1;
            if (equals >= 0 && colon >= 0)
                separator = qMin(equals, colon);
            else
                separator = qMax(equals, colon);
            if (separator < 0)
                continue;
            rest = line.mid(separator + 1);
        }

        rest = rest.trimmed();
        if (rest.size() > 1
            && ((rest.startsWith(QLatin1Char('"')) && rest.endsWith(QLatin1Char('"')))
                || (rest.startsWith(QLatin1Char('\'')) && rest.endsWith(QLatin1Char('\''))))) {
            rest = rest.mid(1, rest.size() - 2).trimmed();
        }
        return rest;
    }
    return QString();
}

} // namespace CumulocityProfileListing

namespace {

using CumulocityProfileListing::configurationValue;

bool containsNoCase(const QString &text, const QString &needle)
{
    return text.contains(needle, Qt::CaseInsensitive);
}

// How thin-edge.io's connection test reports a broken connection.
bool connectionTestReportsFailure(const QString &output)
{
    return containsNoCase(output, QStringLiteral("Error:"))
        || containsNoCase(output, QStringLiteral("failed to test connection"));
}

QString bit(bool value) { return value ? QStringLiteral("1") : QStringLiteral("0"); }

// The four profile settings, in the order they are compared and written.
struct ProfileKey {
    QString key;           // thin-edge.io key
    QString listingSuffix; // after "c8y.profiles.<profile>."
};

const QList<ProfileKey> &profileKeys()
{
    static const QList<ProfileKey> keys = {
        {QStringLiteral("c8y.url"), QStringLiteral("url")},
        {QStringLiteral("c8y.device.id"), QStringLiteral("device.id")},
        {QStringLiteral("c8y.bridge.topic_prefix"), QStringLiteral("bridge.topic_prefix")},
        {QStringLiteral("c8y.proxy.bind.port"), QStringLiteral("proxy.bind.port")},
    };
    return keys;
}

struct TimedOutput {
    QString output;
    qint64 elapsedMs = 0;
};

// A command on its own short-lived thread. The destructor waits for it, so the
// thread never outlives the call that started it, whichever way that returns.
class BackgroundCommand {
public:
    explicit BackgroundCommand(const QString &command) : m_result(start(command)) {}
    ~BackgroundCommand()
    {
        if (m_result.valid())
            m_result.wait();
    }
    BackgroundCommand(const BackgroundCommand &) = delete;
    BackgroundCommand &operator=(const BackgroundCommand &) = delete;

    TimedOutput take() { return m_result.get(); }

private:
    static std::future<TimedOutput> start(const QString &command)
    {
        auto work = [command]() {
            QElapsedTimer timer;
            timer.start();
            const QString output = formatCommandOutput(Tools::executeShellCommand(command, true));
            return TimedOutput{output, timer.elapsed()};
        };
        // A host short of threads must not lose the call: the command then runs
        // on the calling thread when its result is taken.
        try {
            return std::async(std::launch::async, work);
        } catch (const std::system_error &) {
            return std::async(std::launch::deferred, work);
        }
    }

    std::future<TimedOutput> m_result;
};

// The steps shared by profile configuration and connect, bound to one device.
class ProfileRun {
public:
    ProfileRun(Cumulocity &plugin, DeviceInstancePlugin *device, const QString &profile)
        : m_plugin(plugin), m_device(device), m_profile(profile)
    {
    }

    const QString &profile() const { return m_profile; }
    QString q(const QString &value) const { return m_plugin.shellQuote(value); }

    void logTiming(const QString &label, qint64 elapsedMs) const
    {
        m_plugin.logDebug(QStringLiteral("ensureProfile timing [") + label + QStringLiteral("]: ")
                          + QString::number(elapsedMs) + QStringLiteral(" ms"));
    }

    QString timedCommand(const QString &command, const QString &label) const
    {
        QElapsedTimer timer;
        timer.start();
        const QString output = formatCommandOutput(Tools::executeShellCommand(command, true));
        logTiming(label, timer.elapsed());
        return output;
    }

    bool configurationStep(const QString &command, const QString &label)
    {
        const QString output = timedCommand(command + QStringLiteral(" 2>&1"), label);
        if (commandHasError(output))
            return failProfile(label + QStringLiteral(". ") + output);
        if (!output.isEmpty())
            m_plugin.logInfo(label + QStringLiteral(" output: ") + output);
        return true;
    }

    bool failProfile(const QString &message)
    {
        m_plugin.failDevice(m_device, message,
                            QStringLiteral("Failed to configure Cumulocity profile. "));
        Cumulocity::recordProfileOutcome(m_device->id, false, message, currentUtc());
        return false;
    }

    bool recordSuccess()
    {
        Cumulocity::recordProfileOutcome(m_device->id, true, QString(), currentUtc());
        m_device->lastError.clear();
        return true;
    }

    // A service operation that reports its own errors; timed whatever its
    // outcome.
    template <typename Call>
    bool timedServiceStep(const QString &name, Call call) const
    {
        QElapsedTimer timer;
        timer.start();
        const bool ok = call();
        logTiming(name, timer.elapsed());
        return ok;
    }

    // The four current values from a listing: the profile key, then the plain
    // key, then one "tedge config get" per value still missing. The URL comes
    // back normalised.
    QStringList readValues(const QString &listing, const QString &keyPrefix,
                           const QString &fallbackLabel) const
    {
        QStringList values;
        for (const ProfileKey &entry : profileKeys()) {
            QString value = configurationValue(listing, keyPrefix + entry.listingSuffix);
            if (value.isEmpty())
                value = configurationValue(listing, entry.key);
            if (value.isEmpty()) {
                value = timedCommand(QStringLiteral("tedge config get ") + entry.key
                                         + QStringLiteral(" --profile ") + q(m_profile)
                                         + QStringLiteral(" 2>/dev/null"),
                                     fallbackLabel + entry.key);
            }
            values.append(value);
        }
        values[0] = normalizeTenantAddress(values[0]);
        return values;
    }

    Cumulocity &plugin() const { return m_plugin; }
    DeviceInstancePlugin *device() const { return m_device; }

private:
    Cumulocity &m_plugin;
    DeviceInstancePlugin *m_device;
    QString m_profile;
};

// Disconnects (after a settings change) and connects the profile, recovers
// from the two failures "tedge connect" reports in containers without
// systemd, brings mapper and agent up and records the outcome.
bool connectProfile(ProfileRun &run, bool settingsChanged)
{
    Cumulocity &plugin = run.plugin();
    DeviceInstancePlugin *device = run.device();
    const QString &profile = run.profile();

    if (!run.timedServiceStep(QStringLiteral("ensureServiceManagerShim"),
                              [&]() { return plugin.ensureServiceManagerShim(device); }))
        return false;

    if (settingsChanged) {
        const QString output = run.timedCommand(QStringLiteral("tedge disconnect c8y --profile ")
                                                    + run.q(profile) + QStringLiteral(" 2>&1"),
                                                QStringLiteral("tedge disconnect c8y"));
        if (!output.isEmpty() && !containsNoCase(output, QStringLiteral("not connected"))
            && !containsNoCase(output, QStringLiteral("already disconnected"))) {
            plugin.logInfo(QStringLiteral("tedge disconnect output: ") + output);
        }
    }

    QString connectOutput = run.timedCommand(
        QStringLiteral("tedge connect c8y --profile ") + run.q(profile) + QStringLiteral(" 2>&1"),
        settingsChanged ? QStringLiteral("tedge connect c8y")
                        : QStringLiteral("tedge connect c8y (recovery)"));
    bool connectFailed = commandHasError(connectOutput) && !isAlreadyConnectedOutput(connectOutput);

    // Without systemd, "tedge connect" cannot restart the broker service, but
    // the bridge configuration it wrote is usable once the daemons run.
    if (connectFailed && containsNoCase(connectOutput, QStringLiteral("restart mosquitto"))
        && containsNoCase(connectOutput, QStringLiteral("failed"))) {
        const QString pid1 = run.timedCommand(QStringLiteral("cat /proc/1/comm 2>/dev/null"),
                                              QStringLiteral("read pid1 comm"));
        if (pid1 != QLatin1String("systemd")) {
            plugin.logWarning(QStringLiteral("tedge connect failed on mosquitto service restart in "
                                             "container mode; applying manual daemon fallback."));
            const bool daemonsUp = plugin.ensureMosquittoRunning(device)
                && plugin.ensureAgentRunning(device) && plugin.ensureMapperRunning(profile, device);
            if (daemonsUp) {
                const QString test = run.timedCommand(
                    QStringLiteral("tedge connect c8y --test --profile ") + run.q(profile)
                        + QStringLiteral(" 2>&1"),
                    QStringLiteral("tedge connect c8y --test (fallback)"));
                if (!connectionTestReportsFailure(test)) {
                    connectFailed = false;
                    connectOutput = QStringLiteral("tedge connect service restart failed in "
                                                   "container mode; using existing bridge with "
                                                   "manual daemons.");
                    plugin.logWarning(
                        QStringLiteral("Container fallback validated by 'tedge connect --test'."));
                } else {
                    connectOutput += QStringLiteral(" Fallback test failed: ") + test;
                }
            }
        }
    }

    if (connectFailed && containsNoCase(connectOutput, QStringLiteral("tedge-mapper-c8y@"))
        && containsNoCase(connectOutput, QStringLiteral("failed"))) {
        if (plugin.ensureMapperRunning(profile, device)) {
            connectFailed = false;
            plugin.logWarning(QStringLiteral("tedge connect reported mapper startup failure, but "
                                             "mapper fallback startup succeeded."));
        }
    }

    if (connectFailed)
        return run.failProfile(QStringLiteral("tedge connect failed. ") + connectOutput);

    if (!connectOutput.isEmpty()) {
        if (isAlreadyConnectedOutput(connectOutput)) {
            plugin.logInfo(QStringLiteral("tedge connect: profile '") + profile
                           + QStringLiteral("' is already connected."));
        } else {
            plugin.logInfo(QStringLiteral("tedge connect output: ") + connectOutput);
        }
    }

    if (!run.timedServiceStep(QStringLiteral("ensureMapperRunning"),
                              [&]() { return plugin.ensureMapperRunning(profile, device); }))
        return false;
    if (!run.timedServiceStep(QStringLiteral("ensureAgentRunning"),
                              [&]() { return plugin.ensureAgentRunning(device); }))
        return false;
    return run.recordSuccess();
}

// A failed visibility check turns the cached verdict negative; the test time
// is kept, so the failure holds for the rest of the period.
bool recordVisibilityFailure(Cumulocity &plugin, DeviceInstancePlugin *device,
                             const QString &message)
{
    Cumulocity::withDeviceState(device->id, [&message](Cumulocity::DeviceState &state) {
        state.lastConnectionTestOk = false;
        state.lastConnectionTestError = message;
    });
    device->lastError = message;
    plugin.logWarning(message);
    return false;
}

QString queryExternalIdStatus(const QString &encodedId)
{
    return Tools::executeShellCommand(identityStatusCommand(encodedId), true).trimmed();
}

// curl prints "000" when no HTTP answer came at all: proxy down, connection
// refused, or the time limit reached.
bool isNoResponse(const QString &status)
{
    return status.isEmpty() || status == QLatin1String("000");
}

// The device must exist in the Cumulocity inventory under its external id; a
// missing one gets one mapper resynchronisation and a second look.
bool verifyInventoryVisibility(Cumulocity &plugin, DeviceInstancePlugin *device)
{
    const QString externalId = plugin.buildProfileDeviceId(*device).trimmed();
    if (externalId.isEmpty()) {
        return recordVisibilityFailure(plugin, device,
                                       QStringLiteral("Profile device ID is empty. Cannot verify "
                                                      "Cumulocity inventory visibility."));
    }

    const QString encodedId = percentEncodeExternalId(externalId);
    QString status = queryExternalIdStatus(encodedId);
    if (status == QLatin1String("200"))
        return true;

    if (status == QLatin1String("404")) {
        QString publishError;
        plugin.publishMqttMessage(kMapperSyncTopic, QStringLiteral("{}"), false, &publishError);
        Tools::executeShellCommand(QStringLiteral("sleep 2"), true);
        status = queryExternalIdStatus(encodedId);
        if (status == QLatin1String("200"))
            return true;
    }

    QString message;
    if (status == QLatin1String("404")) {
        message = QStringLiteral("Device is connected to Cumulocity but not onboarded in inventory. "
                                 "External ID '%1' was not found.")
                      .arg(externalId);
    } else {
        message = QStringLiteral("Failed to verify Cumulocity inventory visibility for external "
                                 "ID '%1'. HTTP status: %2")
                      .arg(externalId, isNoResponse(status) ? QStringLiteral("no response") : status);
    }
    return recordVisibilityFailure(plugin, device, message);
}

} // namespace

bool Cumulocity::ensureProfile(DeviceInstancePlugin *device)
{
    if (!device)
        return false;

    // Phase 1: wanted values and current state.
    const QString profile = kDefaultProfile;
    const QString tenant = normalizeTenant(device->address);
    if (tenant.isEmpty()) {
        // The device's error text says it too: the host shows nothing else.
        return failDevice(
            device, QStringLiteral("Tenant URL is empty. Please configure the device address."));
    }
    QString deviceId = buildProfileDeviceId(*device);
    const QString topicPrefix = kProfileTopicPrefix;
    const QString keyPrefix = QStringLiteral("c8y.profiles.") + profile + QLatin1Char('.');
    const QString bridgeConfigPath = CumulocityInternal::bridgeConfigPath(profile);

    if (!ensureMosquittoRunning(device))
        return false;
    if (isMapperProcessRunning(profile))
        publishEmbeddedBridgeHealth(profile);
    const bool bridgeConfigured = Tools::fileExists(bridgeConfigPath);

    ProfileRun run(*this, device, profile);

    // Declared in this order so the test thread is joined last on every return.
    BackgroundCommand connectionTest(QStringLiteral("tedge connect c8y --test --profile ")
                                     + shellQuote(profile) + QStringLiteral(" 2>&1"));
    BackgroundCommand listingCommand(QStringLiteral("tedge config list ") + shellQuote(keyPrefix)
                                     + QStringLiteral(" 2>/dev/null"));

    const TimedOutput listing = listingCommand.take();
    run.logTiming(QStringLiteral("check profile config list"), listing.elapsedMs);

    const QStringList current =
        run.readValues(listing.output, keyPrefix, QStringLiteral("fallback check profile "));
    const QString &currentUrl = current.at(0);
    const QString &currentDeviceId = current.at(1);

    if (device->settings.value(QStringLiteral("device_id")).trimmed().isEmpty()
        && !currentDeviceId.isEmpty())
        deviceId = currentDeviceId;
    const QStringList wanted = {tenant, deviceId, topicPrefix, kProxyPort};

    // Phase 2: certificate and decision.
    bool certificateChanged = false;
    QString certificateError;
    if (!ensureDeviceCertificateConfig(device, profile, tenant, deviceId, currentUrl,
                                       currentDeviceId, &certificateChanged, &certificateError)) {
        return failDevice(
            device, certificateError,
            QStringLiteral("Failed to prepare thin-edge certificate configuration. "));
    }

    const QString expired = buildExpiredCertificateError(profile);
    if (!expired.isEmpty())
        return run.failProfile(expired);

    const bool tenantMatch = current.at(0) == wanted.at(0);
    const bool deviceIdMatch = current.at(1) == wanted.at(1);
    const bool topicPrefixMatch = current.at(2) == wanted.at(2);
    const bool proxyPortMatch = current.at(3) == wanted.at(3);
    const bool settingsChanged = !(tenantMatch && deviceIdMatch && topicPrefixMatch && proxyPortMatch);

    const TimedOutput test = connectionTest.take();
    run.logTiming(QStringLiteral("check profile connection"), test.elapsedMs);
    const bool testFailed = !settingsChanged && connectionTestReportsFailure(test.output);

    if (settingsChanged) {
        logDebug(QStringLiteral("ensureProfile change detection: bridgeConfigured=")
                 + bit(bridgeConfigured) + QStringLiteral(" tenantMatch=") + bit(tenantMatch)
                 + QStringLiteral(" deviceIdMatch=") + bit(deviceIdMatch)
                 + QStringLiteral(" topicPrefixMatch=") + bit(topicPrefixMatch)
                 + QStringLiteral(" proxyPortMatch=") + bit(proxyPortMatch));
    }
    const bool needConnect = settingsChanged || testFailed || certificateChanged;

    // Phase 3a: nothing to change.
    if (!needConnect) {
        if (!bridgeConfigured) {
            logDebug(QStringLiteral("Bridge config file not found at expected path ")
                     + bridgeConfigPath
                     + QStringLiteral(", but profile settings match. Skipping reconnect."));
        }
        logInfo(QStringLiteral("Thin-edge profile '") + profile
                + QStringLiteral("' is unchanged for tenant '") + tenant
                + QStringLiteral("'. Skipping reconnect."));
        if (!run.timedServiceStep(QStringLiteral("ensureServiceManagerShim"),
                                  [&]() { return ensureServiceManagerShim(device); }))
            return false;
        if (!run.timedServiceStep(QStringLiteral("ensureMapperRunning"),
                                  [&]() { return ensureMapperRunning(profile, device); }))
            return false;
        if (!run.timedServiceStep(QStringLiteral("ensureAgentRunning"),
                                  [&]() { return ensureAgentRunning(device); }))
            return false;
        return run.recordSuccess();
    }

    // Phase 3b: configure.
    if (testFailed) {
        logInfo(QStringLiteral("Thin-edge profile '") + profile
                + QStringLiteral("' settings are unchanged but connection is down. Reconnecting "
                                 "profile."));
    }
    if (!bridgeConfigured && settingsChanged) {
        logWarning(QStringLiteral("Bridge config file not found at expected path ")
                   + bridgeConfigPath
                   + QStringLiteral(". Reconfiguring profile due to changed settings."));
    }
    if (settingsChanged) {
        logInfo(QStringLiteral("Configuring thin-edge profile '") + profile
                + QStringLiteral("' for tenant: ") + tenant);
        const QList<ProfileKey> &keys = profileKeys();
        for (int index = 0; index < keys.size(); ++index) {
            const QString &key = keys.at(index).key;
            if (!run.configurationStep(QStringLiteral("tedge config set ") + key + QLatin1Char(' ')
                                           + shellQuote(wanted.at(index))
                                           + QStringLiteral(" --profile ") + shellQuote(profile),
                                       QStringLiteral("Setting ") + key
                                           + QStringLiteral(" for profile '") + profile
                                           + QLatin1Char('\'')))
                return false;
        }

        const QString verifyListing =
            run.timedCommand(QStringLiteral("tedge config list ") + shellQuote(keyPrefix)
                                 + QStringLiteral(" 2>/dev/null"),
                             QStringLiteral("verify profile config list"));
        const QStringList verified =
            run.readValues(verifyListing, keyPrefix, QStringLiteral("fallback verify profile "));
        for (int index = 0; index < keys.size(); ++index) {
            if (verified.at(index) != wanted.at(index)) {
                return run.failProfile(QStringLiteral("thin-edge profile mismatch for ")
                                       + keys.at(index).key
                                       + QStringLiteral(". Expected '%1' got '%2'.")
                                             .arg(wanted.at(index), verified.at(index)));
            }
        }
    }

    return connectProfile(run, settingsChanged);
}

bool Cumulocity::ensureConnectionHealth(DeviceInstancePlugin *device)
{
    if (!device)
        return false;

    if (Tools::executeShellCommand(toolProbeCommand(QStringLiteral("tedge")), false)
            .trimmed()
            .isEmpty()) {
        if (!ensureThinEdge(device))
            return false;
    }

    const bool profileReady =
        withDeviceState(device->id, [](const DeviceState &state) { return state.profileReady; });
    if (!profileReady && !ensureProfile(device))
        return false;

    // An expired certificate fails every call, fresh verdict or not.
    const QString expired = buildExpiredCertificateError(kDefaultProfile);
    if (!expired.isEmpty()) {
        recordConnectionVerdict(device->id, false, expired, currentUtc());
        device->lastError = expired;
        logWarning(expired);
        return false;
    }

    // A clock that went backwards yields a negative age, which counts as fresh.
    const QDateTime now = currentUtc();
    bool fresh = false;
    bool cachedOk = true;
    QString cachedError;
    withDeviceState(device->id, [&](const DeviceState &state) {
        if (state.lastConnectionTestAt.isValid()
            && state.lastConnectionTestAt.secsTo(now) < kConnectionTestIntervalSeconds) {
            fresh = true;
            cachedOk = state.lastConnectionTestOk;
            cachedError = state.lastConnectionTestError;
        }
    });

    if (fresh) {
        if (!cachedOk) {
            device->lastError = cachedError;
            return false;
        }
        if (!verifyInventoryVisibility(*this, device))
            return false;
        device->lastError.clear();
        return true;
    }

    if (!ensureMosquittoRunning(device))
        return false;

    const QString output = formatCommandOutput(Tools::executeShellCommand(
        QStringLiteral("tedge connect c8y --test --profile ") + shellQuote(kDefaultProfile)
            + QStringLiteral(" 2>&1"),
        true));
    const bool failed = connectionTestReportsFailure(output);
    recordConnectionVerdict(device->id, !failed, failed ? output : QString(), currentUtc());
    if (failed) {
        device->lastError = output;
        logWarning(QStringLiteral("Cumulocity connection test failed: ") + output);
        return false;
    }

    if (!ensureMapperRunning(kDefaultProfile, device))
        return false;
    if (!ensureAgentRunning(device))
        return false;
    if (!verifyInventoryVisibility(*this, device))
        return false;
    device->lastError.clear();
    return true;
}
