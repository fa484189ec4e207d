// Connector identity, thin-edge.io installation, certificates, the cloud
// profile and its connection, the connection health check, the service shim,
// broker and agent supervision, and certificate renewal; also the reader of
// "tedge config list" listings (cumulocity_profile.h). Holds no state of its
// own but the lock that serialises broker starts: its memory is in each
// device's state and in thin-edge.io's configuration.
#include "cumulocity.h"

#include "cumulocity_internal.h"
#include "cumulocity_operations.h"
#include "cumulocity_profile.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QMutex>
#include <QMutexLocker>
#include <QRegularExpression>

#include <future>
#include <system_error>

using namespace CumulocityInternal;

// The texts are compiled in; registering them explicitly keeps them available
// also where the plug-in's objects are linked from a static archive.
static void initConnectorResources()
{
    Q_INIT_RESOURCE(resources);
}

namespace {

// A listed value, trimmed, without the double or single quotes around it.
QString unquotedListingValue(QString value)
{
    value = value.trimmed();
    if (value.size() > 1
        && ((value.startsWith(QLatin1Char('"')) && value.endsWith(QLatin1Char('"')))
            || (value.startsWith(QLatin1Char('\'')) && value.endsWith(QLatin1Char('\''))))) {
        value = value.mid(1, value.size() - 2).trimmed();
    }
    return value;
}

} // namespace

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

        return unquotedListingValue(rest);
    }
    return QString();
}

} // namespace CumulocityProfileListing

using CumulocityProfileListing::configurationValue;

// ---------------------------------------------------------------------------
// Helpers of several sections
// ---------------------------------------------------------------------------

namespace {

QString runCommand(const HostCommand &command)
{
    return runHostCommand(command);
}

bool containsNoCase(const QString &text, const QString &needle)
{
    return text.contains(needle, Qt::CaseInsensitive);
}

} // namespace

// ---------------------------------------------------------------------------
// Connector identity
// ---------------------------------------------------------------------------

namespace {

const QString kDefaultPluginDirectory = QStringLiteral("/opt/NEB/plugins");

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

// Whether "tedge disconnect" said more than that the profile was not
// connected.
bool isDisconnectNews(const QString &output)
{
    return !output.isEmpty() && !containsNoCase(output, QStringLiteral("not connected"))
        && !containsNoCase(output, QStringLiteral("already disconnected"));
}

// Whether anything of a connector identity is left on disk.
bool identityArtifactPresent(const ConnectorIdentityPaths &paths, const QString &uuid,
                             const QString &exportedCopy)
{
    QStringList present = {paths.onboardingModePath, paths.identityPath, paths.bridgeConfigPath,
                           kWritableItemsStatePath};
    if (!uuid.isEmpty())
        present << paths.certificatePath << paths.keyPath << exportedCopy;
    for (const QString &path : present) {
        if (QFileInfo::exists(path))
            return true;
    }
    return false;
}

// Every file that belongs to the profile's connector identity, including the
// certificates and keys named after this host's UUID and the profile.
QStringList identityArtifacts(const ConnectorIdentityPaths &paths, const QString &uuid,
                              const QString &profile)
{
    QStringList artifacts = {paths.certificatePath,    paths.keyPath,
                             paths.onboardingModePath, paths.identityPath,
                             paths.bridgeConfigPath,   kWritableItemsStatePath};
    if (!uuid.isEmpty()) {
        // Matched as a plain substring, so characters of the UUID never act
        // as wildcards.
        const QString marker = uuid + QLatin1Char('-') + connectorProfileSuffix(profile);
        for (const QString &directory : {kConnectorCertExportDir, kConnectorKeyDir}) {
            const QFileInfoList entries = QDir(directory).entryInfoList(QDir::Files | QDir::Hidden);
            for (const QFileInfo &entry : entries) {
                if (entry.fileName().contains(marker))
                    artifacts.append(entry.absoluteFilePath());
            }
        }
    }
    artifacts.removeDuplicates();
    return artifacts;
}

// Disconnects the profile and ends its mapper, however it was started.
void stopProfileConnection(const Cumulocity &plugin, const QString &profile)
{
    const QString disconnect = formatCommandOutput(runCommand(profileDisconnectCommand(profile)));
    if (isDisconnectNews(disconnect)) {
        plugin.logInfo(QStringLiteral("tedge disconnect output during identity reset: ")
                       + disconnect);
    }

    runCommand(systemdStopCommand(mapperServiceName(profile)));
    runCommand(serviceManagerStopCommand(mapperServiceName(profile)));
    runCommand(mapperKillCommand(profile));
}

} // namespace

bool Cumulocity::resetConnectorIdentity(const QString &profile, DeviceInstancePlugin *device,
                                        const QString &reason, QString *error)
{
    const QString uuid = m_host.getUuid().trimmed();
    const ConnectorIdentityPaths paths = connectorIdentityPaths(uuid, profile);
    const QString pluginDirectory =
        pluginDirectoryOr(m_host.getSetting(QStringLiteral("plugin_directory")));
    const QString exportedCopy =
        exportedCopyDirectory(pluginDirectory) + QLatin1Char('/') + exportedCopyFileName(uuid);

    const bool anythingThere = identityArtifactPresent(paths, uuid, exportedCopy);
    const bool mapperRunning = isMapperProcessRunning(profile);
    if (!anythingThere && !mapperRunning) {
        if (!device)
            clearDeviceStates();
        return true;
    }

    logInfo(QStringLiteral("Resetting connector identity for profile '") + profile
            + QStringLiteral("'. Reason: ") + reason);
    stopProfileConnection(*this, profile);

    for (const QString &path : identityArtifacts(paths, uuid, profile)) {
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

    // The children's registrations name the old identity.
    clearChildRegistrations(device ? device->id : -1);
    forgetDeliveredWrites(device ? device->id : -1);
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

// ---------------------------------------------------------------------------
// thin-edge.io installation
// ---------------------------------------------------------------------------

namespace {

const QString kThinEdgeInstallInProgress =
    QStringLiteral("thin-edge.io installation in progress via ") + kInstallScriptPath
    + QStringLiteral(". Values are sent once it has completed.");
const QString kThinEdgeGoneAfterInstall =
    QStringLiteral("tedge is no longer available although thin-edge.io was installed. Restart the "
                   "NEB host to install thin-edge.io again.");

bool thinEdgeInstalled()
{
    return !runCommand(toolProbeCommand(QStringLiteral("tedge"))).trimmed().isEmpty();
}

// The one-time password is a secret: whatever the download printed is
// reported with it masked.
QString withoutSecret(QString text, const QString &secret)
{
    if (!secret.isEmpty())
        text.replace(secret, QStringLiteral("****"));
    return text;
}

} // namespace

bool Cumulocity::ensureThinEdge(DeviceInstancePlugin *device)
{
    if (thinEdgeInstalled())
        return true;

    const int key = device ? device->id : -1;
    // One installation attempt per device; a failed one is not repeated, but
    // its reason is reported again. A call meeting the attempt still running,
    // or tedge gone after it succeeded, says so instead of failing silently.
    const bool firstAttempt = withDeviceState(key, [device](DeviceState &state) {
        if (state.thinEdgeChecked) {
            if (device) {
                const InstallationState &installation = state.installation;
                device->lastError = installation.thinEdgeInstalling ? kThinEdgeInstallInProgress
                    : installation.thinEdgeInstallError.isEmpty()
                    ? kThinEdgeGoneAfterInstall
                    : installation.thinEdgeInstallError;
            }
            return false;
        }
        state.thinEdgeChecked = true;
        state.installation.thinEdgeInstalling = true;
        return true;
    });
    if (!firstAttempt)
        return false;

    const auto failInstall = [this, device, key](const QString &message) {
        withDeviceState(key, [&message](DeviceState &state) {
            state.installation.thinEdgeInstallError = message;
            state.installation.thinEdgeInstalling = false;
        });
        return failDevice(device, message);
    };

    if (!Tools::fileExists(kInstallScriptPath))
        return failInstall(QStringLiteral("thin-edge install script not found at ")
                           + kInstallScriptPath);

    logInfo(QStringLiteral("thin-edge not found. Installing packages via ") + kInstallScriptPath
            + QStringLiteral(" (skip default fleet profile configuration)."));
    const QString installOutput = formatCommandOutput(runCommand(thinEdgeInstallCommand()));

    if (!thinEdgeInstalled()) {
        QString message =
            QStringLiteral("thin-edge installation failed or tedge is still unavailable.");
        // The script may echo the device's settings back; the password stays
        // out of what is kept and shown.
        const QString tail = errorOutputTail(withoutSecret(
            installOutput,
            connectorOneTimePasswordValue(device ? device->settings : QMap<QString, QString>())));
        if (!tail.isEmpty())
            message += QStringLiteral(" Install script output tail: ") + tail;
        return failInstall(message);
    }
    withDeviceState(key, [](DeviceState &state) { state.installation.thinEdgeInstalling = false; });
    return true;
}

// ---------------------------------------------------------------------------
// Certificates and enrollment
// ---------------------------------------------------------------------------

namespace {

const QString kCertificateFileName = QStringLiteral("Cumulocity certificate");
const QString kCertificateFileDescription =
    QStringLiteral("Public Cumulocity device certificate for onboarding or trusted certificate "
                   "upload.");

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
    return message
        + QStringLiteral(" Next retry in %1 seconds.")
              .arg(kCertificateEnrollmentRetrySeconds - elapsed);
}

bool isHandledIdentityChange(const DeviceInstancePlugin *device, const QString &change)
{
    if (!device)
        return false;
    return Cumulocity::withDeviceState(device->id, [&change](const Cumulocity::DeviceState &state) {
        return state.profileChoice.handledIdentityChange == change;
    });
}

void setHandledIdentityChange(const DeviceInstancePlugin *device, const QString &change)
{
    if (!device)
        return;
    Cumulocity::withDeviceState(device->id, [&change](Cumulocity::DeviceState &state) {
        state.profileChoice.handledIdentityChange = change;
    });
}

// One certificate configuration: the identity wanted for the profile and
// where its failure text goes.
struct CertificateRequest {
    Cumulocity &plugin;
    DeviceInstancePlugin *device;
    QString profile;
    QString tenant;
    QString deviceId;
    QString mode;
    QString otp;
    ConnectorIdentityPaths paths;
    QString *error;

    bool otpMode() const { return mode == QLatin1String("otp"); }
    QString profileLabel(const QString &action) const
    {
        return action + QStringLiteral(" for profile '") + profile + QLatin1Char('\'');
    }
};

// Runs a configuration command; false (with the error text set) when its
// output reports an error.
bool certificateStep(const CertificateRequest &request, const HostCommand &command,
                     const QString &label)
{
    const QString output =
        formatCommandOutput(runCommand(command.followedBy(QStringLiteral(" 2>&1"))));
    if (commandHasError(output))
        return fail(request.error, label + QStringLiteral(". ") + output);
    if (!output.isEmpty())
        request.plugin.logInfo(label + QStringLiteral(" output: ") + output);
    return true;
}

bool createCertificateDirectories(QString *error)
{
    if (!QDir().mkpath(kConnectorCertExportDir)) {
        return fail(error,
                    QStringLiteral("Failed to create thin-edge certificate directory: ")
                        + kConnectorCertExportDir);
    }
    if (!QDir().mkpath(kConnectorKeyDir))
        return fail(
            error, QStringLiteral("Failed to create thin-edge key directory: ") + kConnectorKeyDir);
    return true;
}

// Points the profile's path setting at the path; *changed when it had to.
bool pointSettingAt(const CertificateRequest &request, const QString &key, const QString &path,
                    bool *changed)
{
    const QString current = runCommand(profileConfigGetCommand(key, request.profile)).trimmed();
    if (current == path)
        return true;
    if (!certificateStep(request, profileConfigSetCommand(key, path, request.profile),
                         request.profileLabel(QStringLiteral("Setting ") + key))) {
        return false;
    }
    *changed = true;
    return true;
}

QString identityChangeReason(const QString &knownTenant, const QString &tenant, bool tenantChanged,
                             const QString &knownDeviceId, const QString &deviceId,
                             bool deviceIdChanged)
{
    QString reason = QStringLiteral("Connector identity changed");
    if (tenantChanged && deviceIdChanged) {
        reason += QStringLiteral(" (tenant '%1' -> '%2', device ID '%3' -> '%4').")
                      .arg(knownTenant, tenant, knownDeviceId, deviceId);
    } else if (tenantChanged) {
        reason += QStringLiteral(" (tenant '%1' -> '%2').").arg(knownTenant, tenant);
    } else {
        reason += QStringLiteral(" (device ID '%1' -> '%2').").arg(knownDeviceId, deviceId);
    }
    return reason;
}

// A tenant or device ID other than the one enrolled resets the identity, so
// that a certificate for the new one is enrolled; *storedMode is then
// cleared, as no mode is enrolled any more.
bool followIdentityChange(const CertificateRequest &request, const QString &previousTenant,
                          const QString &previousDeviceId, QString *storedMode, bool *changed)
{
    QString storedTenant;
    QString storedDeviceId;
    readStoredIdentity(request.paths.identityPath, &storedTenant, &storedDeviceId);

    // The identity file wins; the profile's current values only stand in
    // for a missing one.
    const QString knownTenant =
        storedTenant.isEmpty() ? normalizeTenantAddress(previousTenant) : storedTenant;
    const QString knownDeviceId =
        storedDeviceId.isEmpty() ? previousDeviceId.trimmed() : storedDeviceId;
    const bool tenantChanged = !knownTenant.isEmpty() && knownTenant != request.tenant;
    const bool deviceIdChanged = !knownDeviceId.isEmpty() && knownDeviceId != request.deviceId;
    if (!tenantChanged && !deviceIdChanged) {
        // A change taken back is over: made again later, it is a new one.
        setHandledIdentityChange(request.device, QString());
        return true;
    }

    // Once a change has reset the identity, the profile keeps naming the old
    // tenant and ID until an enrollment for the new one succeeds; the same
    // change seen again is the one already handled, so a failed enrollment
    // stays held back instead of being reset and retried on every call.
    const QString identityChange = knownTenant + QLatin1Char('\n') + knownDeviceId
        + QLatin1Char('\n') + request.tenant + QLatin1Char('\n') + request.deviceId;
    if (isHandledIdentityChange(request.device, identityChange)) {
        storedMode->clear();
        return true;
    }
    if (request.otpMode() && request.otp.isEmpty()) {
        return fail(request.error,
                    QStringLiteral("One-time password is required to reprovision the connector "
                                   "after tenant or device ID changes."));
    }
    const QString reason = identityChangeReason(knownTenant, request.tenant, tenantChanged,
                                                knownDeviceId, request.deviceId, deviceIdChanged);
    if (!request.plugin.resetConnectorIdentity(request.profile, request.device, reason,
                                               request.error))
        return false;
    *changed = true;
    clearCertificateAttempt(request.device);
    setHandledIdentityChange(request.device, identityChange);
    storedMode->clear();
    return true;
}

// A certificate enrolled in the other onboarding mode is dropped, so that one
// is enrolled in the mode now set.
bool followModeSwitch(const CertificateRequest &request, const QString &storedMode, bool *changed)
{
    if (storedMode.isEmpty() || storedMode == request.mode)
        return true;
    if (request.otpMode() && request.otp.isEmpty()) {
        return fail(request.error,
                    QStringLiteral("One-time password is required to switch the connector to "
                                   "OTP onboarding mode."));
    }
    QFile::remove(request.paths.certificatePath);
    QFile::remove(request.paths.keyPath);
    *changed = true;
    clearCertificateAttempt(request.device);
    return true;
}

// Downloads the certificate with the one-time password; a failed download
// holds the next one back for the retry window.
bool downloadCertificate(const CertificateRequest &request)
{
    const QString &otp = request.otp;
    if (otp.isEmpty()) {
        return fail(request.error,
                    QStringLiteral("One-time password is required when connector "
                                   "onboarding mode is OTP."));
    }
    const QString heldBack = certificateRetryMessage(request.device);
    if (!heldBack.isEmpty())
        return fail(request.error, heldBack);

    const QString label =
        request.profileLabel(QStringLiteral("Downloading thin-edge device certificate"));
    // An older tedge stops at an option it does not know: its usage decides.
    const QString timeLimit =
        downloadHelpOffersMaxTimeout(runCommand(certificateDownloadHelpCommand()))
        ? kCertificateDownloadMaxTimeout
        : QString();
    QString rawOutput;
    QString runError;
    // The password reaches tedge through its environment only.
    HostCommand download =
        certificateDownloadCommand(request.deviceId, request.tenant, request.profile, timeLimit);
    download.secret.value = otp;
    const bool finished = runShellCommandWithTimeout(download, &rawOutput, &runError);
    // Judged as printed: masking first could cut an error word that shares
    // letters with the password. Only what is kept or shown is masked.
    const QString formatted = formatCommandOutput(rawOutput);
    const bool rejected = commandHasError(formatted);
    const QString output = withoutSecret(formatted, otp);
    if (!finished || rejected) {
        // A refused password keeps thin-edge.io retrying until the time-out
        // ends it; the reason leads, before the runner's text and the output.
        QStringList parts;
        const QString refusal = certificateRefusalText(output);
        if (!refusal.isEmpty())
            parts << refusal;
        if (!finished && !runError.isEmpty())
            parts << withoutSecret(runError, otp);
        if (!output.isEmpty())
            parts << output;
        const QString message =
            parts.isEmpty() ? label : label + QStringLiteral(". ") + parts.join(QLatin1Char(' '));
        recordCertificateAttempt(request.device, message);
        return fail(request.error, message);
    }
    clearCertificateAttempt(request.device);
    if (!output.isEmpty())
        request.plugin.logInfo(label + QStringLiteral(" output: ") + output);
    return true;
}

bool certificateFilesExist(const ConnectorIdentityPaths &paths)
{
    return QFileInfo::exists(paths.certificatePath) && QFileInfo::exists(paths.keyPath);
}

// A missing certificate or key is enrolled: downloaded in OTP mode, created
// otherwise.
bool enrollMissingCertificate(const CertificateRequest &request, bool *changed)
{
    if (certificateFilesExist(request.paths))
        return true;
    if (request.otpMode()) {
        if (!downloadCertificate(request))
            return false;
    } else if (!certificateStep(
                   request, certificateCreateCommand(request.deviceId, request.profile),
                   request.profileLabel(QStringLiteral("Creating thin-edge device certificate")))) {
        return false;
    }
    *changed = true;
    return true;
}

// Records the mode and identity the certificate was enrolled for.
bool persistIdentity(const CertificateRequest &request)
{
    const ConnectorIdentityPaths &paths = request.paths;
    if (!certificateFilesExist(paths)) {
        return fail(request.error,
                    QStringLiteral("thin-edge certificate files are missing after creation. "
                                   "cert=%1 key=%2")
                        .arg(paths.certificatePath, paths.keyPath));
    }

    clearCertificateAttempt(request.device);

    if (!writeWholeFile(paths.onboardingModePath, request.mode.toUtf8())) {
        return fail(request.error,
                    QStringLiteral("Failed to persist connector onboarding mode at ")
                        + paths.onboardingModePath);
    }
    QJsonObject identity;
    identity.insert(QStringLiteral("device_id"), request.deviceId);
    identity.insert(QStringLiteral("tenant"), request.tenant);
    if (!writeWholeFile(paths.identityPath,
                        QJsonDocument(identity).toJson(QJsonDocument::Compact))) {
        return fail(request.error,
                    QStringLiteral("Failed to persist connector identity state at ")
                        + paths.identityPath);
    }
    // The identity file now names the new identity: nothing is pending.
    setHandledIdentityChange(request.device, QString());
    return true;
}

} // namespace

bool Cumulocity::ensureDeviceCertificateConfig(DeviceInstancePlugin *device, const QString &profile,
                                               const QString &tenant, const QString &deviceId,
                                               const QString &previousTenant,
                                               const QString &previousDeviceId, bool *changed,
                                               QString *error)
{
    const QString uuid = m_host.getUuid().trimmed();
    if (uuid.isEmpty())
        return fail(
            error,
            QStringLiteral("Device UUID is empty. Cannot configure thin-edge certificates."));

    const QMap<QString, QString> settings = device ? device->settings : QMap<QString, QString>();
    const CertificateRequest request{*this,
                                     device,
                                     profile,
                                     tenant,
                                     deviceId,
                                     connectorOnboardingModeValue(settings),
                                     connectorOneTimePasswordValue(settings),
                                     connectorIdentityPaths(uuid, profile),
                                     error};
    if (!createCertificateDirectories(error))
        return false;

    bool localChanged = false;
    if (!pointSettingAt(request, QStringLiteral("c8y.device.cert_path"),
                        request.paths.certificatePath, &localChanged)
        || !pointSettingAt(request, QStringLiteral("c8y.device.key_path"), request.paths.keyPath,
                           &localChanged)) {
        return false;
    }

    QString storedMode = readStoredOnboardingMode(request.paths.onboardingModePath);
    if (!followIdentityChange(request, previousTenant, previousDeviceId, &storedMode, &localChanged)
        || !followModeSwitch(request, storedMode, &localChanged)
        || !enrollMissingCertificate(request, &localChanged) || !persistIdentity(request)) {
        return false;
    }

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
                   + kDefaultPluginDirectory);
    }
    const QString directory = exportedCopyDirectory(pluginDirectoryOr(setting));
    if (!QDir().mkpath(directory))
        return fail(error,
                    QStringLiteral("Failed to create connector files directory: ") + directory);

    // One copy per host: always the certificate of the default profile.
    const QString source = connectorIdentityPaths(uuid, kDefaultProfile).certificatePath;
    const QString fileName = exportedCopyFileName(uuid);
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

    // The copy takes the directory's owner before it is renamed into place, so
    // no owner change reaches a file another account put at the path.
    QFile sourceFile(source);
    QString ownershipError;
    if (!sourceFile.open(QIODevice::ReadOnly)
        || !writeWholeFile(target, sourceFile.readAll(),
                           QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                               | QFileDevice::ReadOther,
                           WholeFileOwner::Directory, &ownershipError)) {
        return fail(error,
                    ownershipError.isEmpty()
                        ? QStringLiteral("Failed to export connector certificate to %1").arg(target)
                        : ownershipError);
    }

    for (const FileInstancePlugin &record : records) {
        if (record.fileName == fileName)
            return true;
    }
    FileInstancePlugin record;
    record.id = 0;
    record.name = kCertificateFileName;
    record.description = kCertificateFileDescription;
    record.size = -1;
    record.fileName = fileName;
    m_host.addPluginFile(&record);
    return true;
}

QString Cumulocity::buildExpiredCertificateError(const QString &profile)
{
    if (runCommand(toolProbeCommand(QStringLiteral("openssl"))).trimmed().isEmpty())
        return QString();
    const QString uuid = m_host.getUuid().trimmed();
    if (uuid.isEmpty())
        return QString();
    const CloudConnection connection = cloudConnection();
    const QString certificate = connection.joined && connection.profile == profile
        ? connection.certificatePath
        : connectorIdentityPaths(uuid, profile).certificatePath;
    if (!QFileInfo::exists(certificate))
        return QString();

    const QString output = runCommand(certificateExpiryCommand(certificate)).trimmed();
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

// ---------------------------------------------------------------------------
// Profile configuration and connect
// ---------------------------------------------------------------------------

namespace {

// How thin-edge.io's connection test reports a broken connection.
bool connectionTestReportsFailure(const QString &output)
{
    return containsNoCase(output, QStringLiteral("Error:"))
        || containsNoCase(output, QStringLiteral("failed to test connection"));
}

QString bit(bool value)
{
    return value ? QStringLiteral("1") : QStringLiteral("0");
}

// The four settings of the profile that the connector owns.
struct ProfileSettings {
    QString url;
    QString deviceId;
    QString topicPrefix;
    QString proxyPort;
};

struct ProfileKey {
    QString key; // thin-edge.io key
    QString listingSuffix; // after "c8y.profiles.<profile>."
    QString ProfileSettings::*value;
};

// The settings in the order they are compared and written.
const QList<ProfileKey> &profileKeys()
{
    static const QList<ProfileKey> keys = {
        {QStringLiteral("c8y.url"), QStringLiteral("url"), &ProfileSettings::url},
        {QStringLiteral("c8y.device.id"), QStringLiteral("device.id"), &ProfileSettings::deviceId},
        {QStringLiteral("c8y.bridge.topic_prefix"), QStringLiteral("bridge.topic_prefix"),
         &ProfileSettings::topicPrefix},
        {QStringLiteral("c8y.proxy.bind.port"), QStringLiteral("proxy.bind.port"),
         &ProfileSettings::proxyPort},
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
    explicit BackgroundCommand(const HostCommand &command)
        : m_result(start(command))
    {
    }
    ~BackgroundCommand()
    {
        if (m_result.valid())
            m_result.wait();
    }
    BackgroundCommand(const BackgroundCommand &) = delete;
    BackgroundCommand &operator=(const BackgroundCommand &) = delete;

    TimedOutput take() { return m_result.get(); }

private:
    static std::future<TimedOutput> start(const HostCommand &command)
    {
        auto work = [command]() {
            QElapsedTimer timer;
            timer.start();
            const QString output = formatCommandOutput(runJudgedHostCommand(command));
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
        : m_plugin(plugin)
        , m_device(device)
        , m_profile(profile)
    {
    }

    const QString &profile() const { return m_profile; }

    void logTiming(const QString &label, qint64 elapsedMs) const
    {
        m_plugin.logDebug(QStringLiteral("ensureProfile timing [") + label + QStringLiteral("]: ")
                          + QString::number(elapsedMs) + QStringLiteral(" ms"));
    }

    QString timedCommand(const HostCommand &command, const QString &label) const
    {
        QElapsedTimer timer;
        timer.start();
        const QString output = formatCommandOutput(runJudgedHostCommand(command));
        logTiming(label, timer.elapsed());
        return output;
    }

    bool configurationStep(const HostCommand &command, const QString &label)
    {
        const QString output = timedCommand(command.followedBy(QStringLiteral(" 2>&1")), label);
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
    template <typename Call> bool timedServiceStep(const QString &name, Call call) const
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
    ProfileSettings readValues(const QString &listing, const QString &keyPrefix,
                               const QString &fallbackLabel) const
    {
        ProfileSettings values;
        for (const ProfileKey &entry : profileKeys()) {
            QString value = configurationValue(listing, keyPrefix + entry.listingSuffix);
            if (value.isEmpty())
                value = configurationValue(listing, entry.key);
            if (value.isEmpty()) {
                value = timedCommand(profileConfigGetCommand(entry.key, m_profile),
                                     fallbackLabel + entry.key);
            }
            values.*entry.value = value;
        }
        values.url = normalizeTenantAddress(values.url);
        return values;
    }

    bool ensureServiceManagerShim()
    {
        return timedServiceStep(QStringLiteral("ensureServiceManagerShim"),
                                [this]() { return m_plugin.ensureServiceManagerShim(m_device); });
    }

    // Mapper and agent up, then the profile counts as ready.
    bool startDaemonsAndRecordSuccess()
    {
        if (!timedServiceStep(QStringLiteral("ensureMapperRunning"), [this]() {
                return m_plugin.ensureMapperRunning(m_profile, m_device);
            }))
            return false;
        if (!timedServiceStep(QStringLiteral("ensureAgentRunning"),
                              [this]() { return m_plugin.ensureAgentRunning(m_device); }))
            return false;
        return recordSuccess();
    }

    Cumulocity &plugin() const { return m_plugin; }
    DeviceInstancePlugin *device() const { return m_device; }

private:
    Cumulocity &m_plugin;
    DeviceInstancePlugin *m_device;
    QString m_profile;
};

// Which of the four settings already hold the wanted value.
struct SettingsMatch {
    bool url = false;
    bool deviceId = false;
    bool topicPrefix = false;
    bool proxyPort = false;

    bool all() const { return url && deviceId && topicPrefix && proxyPort; }
};

SettingsMatch compareSettings(const ProfileSettings &current, const ProfileSettings &wanted)
{
    SettingsMatch match;
    match.url = current.url == wanted.url;
    match.deviceId = current.deviceId == wanted.deviceId;
    match.topicPrefix = current.topicPrefix == wanted.topicPrefix;
    match.proxyPort = current.proxyPort == wanted.proxyPort;
    return match;
}

void logChangeDetection(const Cumulocity &plugin, const SettingsMatch &match, bool bridgeConfigured)
{
    plugin.logDebug(QStringLiteral("ensureProfile change detection: bridgeConfigured=")
                    + bit(bridgeConfigured) + QStringLiteral(" tenantMatch=") + bit(match.url)
                    + QStringLiteral(" deviceIdMatch=") + bit(match.deviceId)
                    + QStringLiteral(" topicPrefixMatch=") + bit(match.topicPrefix)
                    + QStringLiteral(" proxyPortMatch=") + bit(match.proxyPort));
}

// The device certificate for the wanted identity, and one that has not
// expired; *changed when the certificate configuration had to change.
bool prepareProfileCertificate(ProfileRun &run, const ProfileSettings &wanted,
                               const ProfileSettings &current, bool *changed)
{
    Cumulocity &plugin = run.plugin();
    QString certificateError;
    if (!plugin.ensureDeviceCertificateConfig(run.device(), run.profile(), wanted.url,
                                              wanted.deviceId, current.url, current.deviceId,
                                              changed, &certificateError)) {
        return plugin.failDevice(
            run.device(), certificateError,
            QStringLiteral("Failed to prepare thin-edge certificate configuration. "));
    }
    const QString expired = plugin.buildExpiredCertificateError(run.profile());
    if (!expired.isEmpty())
        return run.failProfile(expired);
    return true;
}

// Settings and connection as wanted: only the daemons are looked after.
bool keepUnchangedProfile(ProfileRun &run, const QString &tenant, bool bridgeConfigured)
{
    Cumulocity &plugin = run.plugin();
    if (!bridgeConfigured) {
        plugin.logDebug(QStringLiteral("Bridge config file not found at expected path ")
                        + bridgeConfigPath(run.profile())
                        + QStringLiteral(", but profile settings match. Skipping reconnect."));
    }
    plugin.logInfo(QStringLiteral("Thin-edge profile '") + run.profile()
                   + QStringLiteral("' is unchanged for tenant '") + tenant
                   + QStringLiteral("'. Skipping reconnect."));
    if (!run.ensureServiceManagerShim())
        return false;
    return run.startDaemonsAndRecordSuccess();
}

// Writes the four settings and reads them back: each must hold what was
// written.
bool reconfigureProfile(ProfileRun &run, const ProfileSettings &wanted, const QString &keyPrefix,
                        bool bridgeConfigured, bool firstOnboarding)
{
    Cumulocity &plugin = run.plugin();
    const QString &profile = run.profile();
    // A profile without a tenant was never connected: no bridge is expected.
    if (!bridgeConfigured && firstOnboarding) {
        plugin.logInfo(QStringLiteral("Bridge config file not found at expected path ")
                       + bridgeConfigPath(profile)
                       + QStringLiteral(". Configuring profile for the first time."));
    } else if (!bridgeConfigured) {
        plugin.logWarning(QStringLiteral("Bridge config file not found at expected path ")
                          + bridgeConfigPath(profile)
                          + QStringLiteral(". Reconfiguring profile due to changed settings."));
    }
    plugin.logInfo(QStringLiteral("Configuring thin-edge profile '") + profile
                   + QStringLiteral("' for tenant: ") + wanted.url);
    for (const ProfileKey &entry : profileKeys()) {
        if (!run.configurationStep(profileConfigSetCommand(entry.key, wanted.*entry.value, profile),
                                   QStringLiteral("Setting ") + entry.key
                                       + QStringLiteral(" for profile '") + profile
                                       + QLatin1Char('\'')))
            return false;
    }

    const QString verifyListing = run.timedCommand(profileConfigListCommand(keyPrefix),
                                                   QStringLiteral("verify profile config list"));
    const ProfileSettings verified =
        run.readValues(verifyListing, keyPrefix, QStringLiteral("fallback verify profile "));
    for (const ProfileKey &entry : profileKeys()) {
        const QString &expected = wanted.*entry.value;
        const QString &found = verified.*entry.value;
        if (found != expected) {
            return run.failProfile(
                QStringLiteral("thin-edge profile mismatch for ") + entry.key
                + QStringLiteral(". Expected '%1' got '%2'.").arg(expected, found));
        }
    }
    return true;
}

// Disconnects the profile before a reconnect with changed settings.
void disconnectProfile(ProfileRun &run)
{
    const QString output = run.timedCommand(profileDisconnectCommand(run.profile()),
                                            QStringLiteral("tedge disconnect c8y"));
    if (isDisconnectNews(output)) {
        run.plugin().logInfo(QStringLiteral("tedge disconnect output: ") + output);
    }
}

// Without systemd, "tedge connect" cannot restart the broker service, but the
// bridge configuration it wrote is usable once the daemons run. True when the
// daemons started by hand pass the connection test; *connectOutput then
// tells so, or carries the failed test's output.
bool recoverBrokerRestartFailure(ProfileRun &run, QString *connectOutput)
{
    if (!containsNoCase(*connectOutput, QStringLiteral("restart mosquitto"))
        || !containsNoCase(*connectOutput, QStringLiteral("failed"))) {
        return false;
    }
    const QString pid1 = run.timedCommand(kPid1Probe, QStringLiteral("read pid1 comm"));
    if (pid1 == QLatin1String("systemd"))
        return false;

    Cumulocity &plugin = run.plugin();
    DeviceInstancePlugin *device = run.device();
    plugin.logWarning(QStringLiteral("tedge connect failed on mosquitto service restart in "
                                     "container mode; applying manual daemon fallback."));
    const bool daemonsUp = plugin.ensureMosquittoRunning(device)
        && plugin.ensureAgentRunning(device) && plugin.ensureMapperRunning(run.profile(), device);
    if (!daemonsUp)
        return false;

    const QString test = run.timedCommand(connectionTestCommand(run.profile()),
                                          QStringLiteral("tedge connect c8y --test (fallback)"));
    if (connectionTestReportsFailure(test)) {
        *connectOutput += QStringLiteral(" Fallback test failed: ") + test;
        return false;
    }
    *connectOutput = QStringLiteral("tedge connect service restart failed in container mode; "
                                    "using existing bridge with manual daemons.");
    plugin.logWarning(QStringLiteral("Container fallback validated by 'tedge connect --test'."));
    return true;
}

// "tedge connect" could not start the mapper service: true when the mapper
// then starts by other means.
bool recoverMapperStartFailure(ProfileRun &run, const QString &connectOutput)
{
    if (!containsNoCase(connectOutput, QStringLiteral("tedge-mapper-c8y@"))
        || !containsNoCase(connectOutput, QStringLiteral("failed"))) {
        return false;
    }
    if (!run.plugin().ensureMapperRunning(run.profile(), run.device()))
        return false;
    run.plugin().logWarning(QStringLiteral("tedge connect reported mapper startup failure, but "
                                           "mapper fallback startup succeeded."));
    return true;
}

void logConnectOutput(ProfileRun &run, const QString &connectOutput)
{
    if (connectOutput.isEmpty())
        return;
    if (isAlreadyConnectedOutput(connectOutput)) {
        run.plugin().logInfo(QStringLiteral("tedge connect: profile '") + run.profile()
                             + QStringLiteral("' is already connected."));
    } else {
        run.plugin().logInfo(QStringLiteral("tedge connect output: ") + connectOutput);
    }
}

// Disconnects (after a settings change) and connects the profile, recovers
// from the two failures "tedge connect" reports in containers without
// systemd, brings mapper and agent up and records the outcome.
bool connectProfile(ProfileRun &run, bool settingsChanged)
{
    if (!run.ensureServiceManagerShim())
        return false;
    if (settingsChanged)
        disconnectProfile(run);

    QString connectOutput =
        run.timedCommand(profileConnectCommand(run.profile()),
                         settingsChanged ? QStringLiteral("tedge connect c8y")
                                         : QStringLiteral("tedge connect c8y (recovery)"));
    bool connectFailed = commandHasError(connectOutput) && !isAlreadyConnectedOutput(connectOutput);
    if (connectFailed && recoverBrokerRestartFailure(run, &connectOutput))
        connectFailed = false;
    if (connectFailed && recoverMapperStartFailure(run, connectOutput))
        connectFailed = false;
    if (connectFailed)
        return run.failProfile(QStringLiteral("tedge connect failed. ") + connectOutput);

    logConnectOutput(run, connectOutput);
    return run.startDaemonsAndRecordSuccess();
}

// Runs thin-edge.io's connection test and records its verdict. The test goes
// through the mapper's built-in bridge, so the mapper must run first; a
// failed test leaves the profile to be connected again.
bool testConnectionNow(Cumulocity &plugin, DeviceInstancePlugin *device)
{
    const QString output =
        formatCommandOutput(runJudgedHostCommand(connectionTestCommand(cloudConnection().profile)));
    if (!connectionTestReportsFailure(output)) {
        Cumulocity::recordConnectionVerdict(device->id, true, QString(), currentUtc());
        return true;
    }
    Cumulocity::recordFailedConnectionTest(device->id, output, currentUtc());
    device->lastError = output;
    plugin.logWarning(QStringLiteral("Cumulocity connection test failed: ") + output);
    return false;
}

// What a device instance asks the gateway's one connection to be.
struct ConnectionIdentity {
    QString tenant;
    QString deviceId;
    QString mode;

    bool operator==(const ConnectionIdentity &other) const
    {
        return tenant == other.tenant && deviceId == other.deviceId && mode == other.mode;
    }
};

ConnectionIdentity connectionIdentity(Cumulocity &plugin, const DeviceInstancePlugin &device)
{
    return {normalizeTenantAddress(device.address), plugin.buildProfileDeviceId(device).trimmed(),
            connectorOnboardingModeValue(device.settings)};
}

// An instance other than the connection's owner may use the connection as the
// owner configured it, but never change it: two instances writing their own
// tenant or device ID into the one profile undo each other on every start.
bool checkConnectionOwnership(Cumulocity &plugin, DeviceInstancePlugin *device)
{
    DeviceInstancePlugin owner;
    if (!plugin.connectionOwner(&owner) || owner.id == device->id)
        return true;
    const ConnectionIdentity wanted = connectionIdentity(plugin, *device);
    const ConnectionIdentity owned = connectionIdentity(plugin, owner);
    if (wanted == owned)
        return true;
    return plugin.failDevice(
        device,
        QStringLiteral("Another device instance owns this gateway's Cumulocity connection: '%1' "
                       "(id %2), tenant '%3', device ID '%4', onboarding mode %5. This instance "
                       "(tenant '%6', device ID '%7', onboarding mode %8) changes nothing; give "
                       "it the same tenant, device ID and onboarding mode, or remove or disable "
                       "the owning instance so that this one takes over.")
            .arg(owner.name, QString::number(owner.id), owned.tenant, owned.deviceId, owned.mode,
                 wanted.tenant, wanted.deviceId, wanted.mode));
}

// A c8y profile of thin-edge.io's configuration; the default one has no name.
struct CloudProfile {
    QString name;
    QString url;
    QString deviceId;
    QString certificatePath;
    QString proxyPort;
    QString topicPrefix;
};

// The c8y profiles of a "tedge config list" listing that name a tenant.
// thin-edge.io lists a profile's device ID as it reads it: the common name of
// the profile's certificate when it has one, else its device.id setting, else
// the gateway's; a listing without one gets the gateway's device.id. The port
// and prefix a listing leaves out are thin-edge.io's defaults.
QList<CloudProfile> configuredCloudProfiles(const QString &listing)
{
    static const QRegularExpression namedKey(QStringLiteral("^c8y\\.profiles\\.([^.]+)\\.(.+)$"));
    QMap<QString, CloudProfile> profiles;
    QString gatewayDeviceId;
    for (const QString &rawLine : listing.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QString line = rawLine.trimmed();
        const int equals = line.indexOf(QLatin1Char('='));
        if (equals <= 0)
            continue;
        const QString key = line.left(equals).trimmed();
        const QString value = unquotedListingValue(line.mid(equals + 1));
        if (key == QLatin1String("device.id")) {
            gatewayDeviceId = value;
            continue;
        }
        QString name;
        QString field;
        const QRegularExpressionMatch match = namedKey.match(key);
        if (match.hasMatch()) {
            name = match.captured(1);
            field = match.captured(2);
        } else if (key.startsWith(QLatin1String("c8y."))) {
            field = key.mid(4);
        } else {
            continue;
        }
        CloudProfile &profile = profiles[name];
        profile.name = name;
        if (field == QLatin1String("url"))
            profile.url = value;
        else if (field == QLatin1String("device.id"))
            profile.deviceId = value;
        else if (field == QLatin1String("device.cert_path"))
            profile.certificatePath = value;
        else if (field == QLatin1String("proxy.bind.port"))
            profile.proxyPort = value;
        else if (field == QLatin1String("bridge.topic_prefix"))
            profile.topicPrefix = value;
    }
    QList<CloudProfile> result;
    for (CloudProfile profile : profiles) {
        if (normalizeTenantAddress(profile.url).isEmpty())
            continue;
        profile.url = normalizeTenantAddress(profile.url);
        if (profile.deviceId.isEmpty())
            profile.deviceId = gatewayDeviceId;
        // The port goes into the proxy's URLs: only a port number is taken
        // (thin-edge.io accepts no other).
        bool isPort = false;
        const uint port = profile.proxyPort.toUInt(&isPort);
        if (!isPort || port == 0 || port > 65535)
            profile.proxyPort = kThinEdgeDefaultProxyPort;
        else
            profile.proxyPort = QString::number(port);
        if (profile.topicPrefix.isEmpty())
            profile.topicPrefix = kThinEdgeDefaultTopicPrefix;
        result.append(profile);
    }
    return result;
}

QString cloudProfileLabel(const QString &name)
{
    return name.isEmpty() ? QStringLiteral("default c8y profile")
                          : QStringLiteral("c8y profile '") + name + QLatin1Char('\'');
}

QString cloudProfileLabel(const CloudProfile &profile)
{
    return cloudProfileLabel(profile.name);
}

// The profile as the texts name it: "default c8y profile, tenant 't', device 'd'".
QString cloudProfileDescription(const CloudProfile &profile)
{
    return QStringLiteral("%1, tenant '%2', device '%3'")
        .arg(cloudProfileLabel(profile), profile.url, profile.deviceId);
}

QString describedCloudProfiles(const QList<CloudProfile> &profiles)
{
    QStringList described;
    for (const CloudProfile &profile : profiles)
        described << cloudProfileDescription(profile);
    return described.join(QStringLiteral("; "));
}

// A tedge command line for the profile: "tedge <command> c8y [--profile NAME]".
QString cloudProfileCommand(const QString &command, const CloudProfile &profile)
{
    QString line = QStringLiteral("tedge ") + command;
    if (!profile.name.isEmpty())
        line += QStringLiteral(" --profile ") + profile.name;
    return line;
}

QString cloudProfileBridgePath(const QString &profile)
{
    return profile.isEmpty() ? kDefaultCloudBridgeConfigPath : bridgeConfigPath(profile);
}

// A profile connects the gateway while its bridge is configured or its mapper
// runs.
bool cloudProfileConnected(const Cumulocity &plugin, const QString &profile)
{
    return Tools::fileExists(cloudProfileBridgePath(profile))
        || plugin.isMapperProcessRunning(profile);
}

// Stores the text in the device's state field; true when it differs from
// what was there (news to be said once).
bool rememberNews(int deviceId, QString Cumulocity::ProfileChoiceState::*field, const QString &text)
{
    return Cumulocity::withDeviceState(deviceId, [field, &text](Cumulocity::DeviceState &state) {
        if (state.profileChoice.*field == text)
            return false;
        state.profileChoice.*field = text;
        return true;
    });
}

// How a device instance reaches Cumulocity: through the plug-in's own
// profile, or through another thin-edge.io profile that already connects the
// gateway to the tenant and device it asks for (joined: the plug-in writes,
// enrolls, connects and disconnects nothing of it).
struct ConnectionChoice {
    bool ok = true;
    bool join = false;
    CloudProfile profile;
    QString reason;
};

ConnectionChoice refusedChoice(Cumulocity &plugin, DeviceInstancePlugin *device,
                               const QString &message)
{
    plugin.failDevice(device, message);
    return {false, false, {}, {}};
}

ConnectionChoice joinedChoice(const CloudProfile &profile, const QString &reason)
{
    return {true, true, profile, reason};
}

// The profile this device instance joined in this process: "" when none.
QString joinedProfileKey(const CloudProfile &profile)
{
    return profile.name + QLatin1Char('\n') + profile.url + QLatin1Char('\n') + profile.deviceId;
}

// Every c8y profile of thin-edge.io other than the plug-in's own is judged by
// its tenant and effective device ID before anything is configured: one that
// connects the gateway to what the instance asks for is joined; one for the
// same tenant and device that is not connected stops the configuration
// (thin-edge.io refuses a second profile for one device, connected or not,
// and no one-time password is to be spent on it); the others are named once
// in a warning, since their mappers forward the plug-in's values too.
ConnectionChoice chooseConnection(Cumulocity &plugin, DeviceInstancePlugin *device,
                                  const QString &tenant)
{
    const QString wantedId = device->settings.value(QStringLiteral("device_id")).trimmed();
    QList<CloudProfile> others;
    QList<CloudProfile> connected;
    for (const CloudProfile &profile : configuredCloudProfiles(runCommand(kConfigListCommand))) {
        if (profile.name == kDefaultProfile)
            continue;
        others << profile;
        if (cloudProfileConnected(plugin, profile.name))
            connected << profile;
    }

    // A profile joined before that is gone or no longer connected: the
    // instance still asks for it, and its owner took it away.
    const QString joinedBefore =
        Cumulocity::withDeviceState(device->id, [](const Cumulocity::DeviceState &state) {
            return state.profileChoice.joinedProfile;
        });
    if (!joinedBefore.isEmpty()) {
        const QStringList parts = joinedBefore.split(QLatin1Char('\n'));
        const CloudProfile before{parts.value(0), parts.value(1), parts.value(2), {}, {}, {}};
        const bool stillAsked = (tenant.isEmpty() || tenant == before.url)
            && (wantedId.isEmpty() || wantedId == before.deviceId);
        bool present = false;
        for (const CloudProfile &profile : connected)
            present = present || joinedProfileKey(profile) == joinedBefore;
        if (stillAsked && !present) {
            const QString message =
                QStringLiteral("thin-edge.io's %1, whose connection to Cumulocity tenant '%2' as "
                               "device '%3' this device instance joined, is no longer connected "
                               "(it was disconnected or removed). The plug-in does not take the "
                               "connection over: connect that profile again (%4), or remove its "
                               "tenant (%5) and restart the host to let the plug-in connect a "
                               "profile of its own.")
                    .arg(cloudProfileLabel(before), before.url, before.deviceId,
                         cloudProfileCommand(QStringLiteral("connect c8y"), before),
                         cloudProfileCommand(QStringLiteral("config unset c8y.url"), before));
            return refusedChoice(plugin, device, message);
        }
        if (!present || !stillAsked) {
            Cumulocity::withDeviceState(device->id, [](Cumulocity::DeviceState &state) {
                state.profileChoice.joinedProfile.clear();
            });
        }
    }

    if (tenant.isEmpty()) {
        if (connected.size() > 1) {
            const QString message =
                QStringLiteral("This device instance names no tenant, and thin-edge.io connects "
                               "this gateway to Cumulocity through several c8y profiles: %1. Give "
                               "the instance the tenant URL (and the device ID) of the one to "
                               "join.")
                    .arg(describedCloudProfiles(connected));
            return refusedChoice(plugin, device, message);
        }
        if (connected.size() == 1
            && (wantedId.isEmpty() || wantedId == connected.first().deviceId)) {
            return joinedChoice(connected.first(),
                                QStringLiteral("this device instance names no tenant, and it is "
                                               "the only c8y profile that connects the gateway"));
        }
        return refusedChoice(plugin, device,
                             QStringLiteral("Tenant URL is empty. Please configure the device "
                                            "address."));
    }

    QList<CloudProfile> sameTenant;
    for (const CloudProfile &profile : connected) {
        if (profile.url != tenant)
            continue;
        if (!wantedId.isEmpty() && profile.deviceId == wantedId) {
            return joinedChoice(profile,
                                QStringLiteral("this device instance asks for the same "
                                               "tenant and device ID"));
        }
        sameTenant << profile;
    }
    if (wantedId.isEmpty() && sameTenant.size() == 1) {
        return joinedChoice(sameTenant.first(),
                            QStringLiteral("this device instance asks for that tenant and names "
                                           "no device ID"));
    }
    if (wantedId.isEmpty() && sameTenant.size() > 1) {
        const QString message =
            QStringLiteral("This device instance names no device ID, and thin-edge.io connects "
                           "this gateway to tenant '%1' through several c8y profiles: %2. Give the "
                           "instance the device ID of the one to join.")
                .arg(tenant, describedCloudProfiles(sameTenant));
        return refusedChoice(plugin, device, message);
    }

    const QString deviceId = plugin.buildProfileDeviceId(*device).trimmed();
    QList<CloudProfile> warned;
    for (const CloudProfile &profile : others) {
        bool isConnected = false;
        for (const CloudProfile &other : connected)
            isConnected = isConnected || other.name == profile.name;
        if (profile.url == tenant && profile.deviceId == deviceId && !isConnected) {
            const QString message =
                QStringLiteral("thin-edge.io's %1 is configured for Cumulocity tenant '%2' and "
                               "device '%3', the device this instance asks for, but is not "
                               "connected. thin-edge.io refuses a second profile for the same "
                               "device, so profile '%4' is not configured and no one-time "
                               "password is used. Connect that profile (%5) so that this instance "
                               "joins it, or remove its tenant (%6) so that the plug-in connects "
                               "a profile of its own.")
                    .arg(cloudProfileLabel(profile), tenant, deviceId, kDefaultProfile,
                         cloudProfileCommand(QStringLiteral("connect c8y"), profile),
                         cloudProfileCommand(QStringLiteral("config unset c8y.url"), profile));
            return refusedChoice(plugin, device, message);
        }
        if (isConnected)
            warned << profile;
    }

    const QString warning = describedCloudProfiles(warned);
    if (rememberNews(device->id, &Cumulocity::ProfileChoiceState::otherConnectionsWarned, warning)
        && !warning.isEmpty()) {
        plugin.logWarning(QStringLiteral("Another thin-edge.io c8y profile connects this gateway "
                                         "to Cumulocity: %1. Its mapper forwards all te/ data by "
                                         "default, so this plug-in's values reach that tenant "
                                         "too; limit that profile's c8y.topics to keep them out.")
                              .arg(warning));
    }
    return {};
}

// Uses the chosen profile as the connection: broker, mapper and agent kept
// running, its connection tested; nothing of it is written. The plug-in's own
// profile, if it still connects the gateway, would be a second session.
bool joinConnection(ProfileRun &run, const ConnectionChoice &choice)
{
    Cumulocity &plugin = run.plugin();
    DeviceInstancePlugin *device = run.device();
    const CloudProfile &profile = choice.profile;
    CloudConnection connection;
    connection.joined = true;
    connection.profile = profile.name;
    connection.deviceId = profile.deviceId;
    connection.certificatePath = profile.certificatePath;
    connection.proxyPort = profile.proxyPort;
    connection.topicPrefix = profile.topicPrefix;
    setCloudConnection(connection);

    if (rememberNews(device->id, &Cumulocity::ProfileChoiceState::joinedProfile,
                     joinedProfileKey(profile))) {
        plugin.logInfo(
            QStringLiteral("Joining thin-edge.io's %1, which connects this gateway to "
                           "Cumulocity tenant '%2' as device '%3': %4. Values go out "
                           "under that device; the profile's settings, certificate "
                           "and connection stay as they are.")
                .arg(cloudProfileLabel(profile), profile.url, profile.deviceId, choice.reason));
    }
    if (cloudProfileConnected(plugin, kDefaultProfile)) {
        plugin.logWarning(QStringLiteral("Disconnecting thin-edge profile '%1': the gateway is "
                                         "already connected to the same Cumulocity device through "
                                         "thin-edge.io's %2.")
                              .arg(kDefaultProfile, cloudProfileLabel(profile)));
        stopProfileConnection(plugin, kDefaultProfile);
    }

    if (!plugin.ensureMosquittoRunning(device) || !run.ensureServiceManagerShim())
        return false;
    if (!plugin.ensureMapperRunning(profile.name, device))
        return false;
    if (!testConnectionNow(plugin, device))
        return false;
    if (!plugin.ensureAgentRunning(device))
        return false;
    return run.recordSuccess();
}

// A thin-edge.io older than the connector needs fails some step in its own
// words, or half-configures the profile: before anything is configured, the
// installed version is checked, once per process while it passes.
bool confirmThinEdgeVersion(ProfileRun &run)
{
    if (Cumulocity::isThinEdgeVersionConfirmed())
        return true;
    const QString output =
        run.timedCommand(thinEdgeVersionCommand(), QStringLiteral("check thin-edge.io version"));
    const QString error = thinEdgeVersionError(output);
    if (!error.isEmpty())
        return run.failProfile(error);
    Cumulocity::markThinEdgeVersionConfirmed();
    run.plugin().logInfo(QStringLiteral("thin-edge.io ") + thinEdgeVersionFromOutput(output)
                         + QStringLiteral(" is installed (the connector needs ")
                         + kMinimumThinEdgeVersion + QStringLiteral(" or newer)."));
    return true;
}

} // namespace

bool Cumulocity::ensureProfile(DeviceInstancePlugin *device)
{
    if (!device)
        return false;

    // Wanted values and current state.
    const QString profile = kDefaultProfile;
    const QString tenant = normalizeTenant(device->address);

    // The one connection is the owner's; the installed thin-edge.io must be
    // recent enough; and another profile may connect the gateway already, to
    // be joined. Without a tenant there is only that to join, and only the
    // owner joins (the device's error text says so: the host shows nothing else).
    DeviceInstancePlugin owner;
    if (tenant.isEmpty() && connectionOwner(&owner) && owner.id != device->id) {
        return failDevice(
            device, QStringLiteral("Tenant URL is empty. Please configure the device address."));
    }
    if (!tenant.isEmpty() && !checkConnectionOwnership(*this, device))
        return false;
    ProfileRun run(*this, device, profile);
    if (!confirmThinEdgeVersion(run))
        return false;
    // The broker comes first, whichever profile serves: a profile that stops the
    // configuration below must not leave it down as well, where it would look
    // like the cause.
    if (!ensureMosquittoRunning(device))
        return false;
    const ConnectionChoice choice = chooseConnection(*this, device, tenant);
    if (!choice.ok)
        return false;
    if (choice.join) {
        ProfileRun joinedRun(*this, device, choice.profile.name);
        return joinConnection(joinedRun, choice);
    }
    if (cloudConnection().joined)
        setCloudConnection(CloudConnection());
    QString deviceId = buildProfileDeviceId(*device);
    const QString keyPrefix = QStringLiteral("c8y.profiles.") + profile + QLatin1Char('.');

    const bool bridgeConfigured = Tools::fileExists(bridgeConfigPath(profile));

    // Declared in this order so the test thread is joined last on every return.
    BackgroundCommand connectionTest(connectionTestCommand(profile));
    BackgroundCommand listingCommand(profileConfigListCommand(keyPrefix));

    const TimedOutput listing = listingCommand.take();
    run.logTiming(QStringLiteral("check profile config list"), listing.elapsedMs);
    const ProfileSettings current =
        run.readValues(listing.output, keyPrefix, QStringLiteral("fallback check profile "));

    if (device->settings.value(QStringLiteral("device_id")).trimmed().isEmpty()
        && !current.deviceId.isEmpty())
        deviceId = current.deviceId;
    const ProfileSettings wanted = {tenant, deviceId, kProfileTopicPrefix, kProxyPort};

    // Certificate and decision.
    bool certificateChanged = false;
    if (!prepareProfileCertificate(run, wanted, current, &certificateChanged))
        return false;
    const SettingsMatch match = compareSettings(current, wanted);

    const TimedOutput test = connectionTest.take();
    run.logTiming(QStringLiteral("check profile connection"), test.elapsedMs);
    const bool settingsChanged = !match.all();
    const bool testFailed = !settingsChanged && connectionTestReportsFailure(test.output);
    if (settingsChanged)
        logChangeDetection(*this, match, bridgeConfigured);

    if (!settingsChanged && !testFailed && !certificateChanged)
        return keepUnchangedProfile(run, tenant, bridgeConfigured);

    if (testFailed) {
        logInfo(QStringLiteral("Thin-edge profile '") + profile
                + QStringLiteral("' settings are unchanged but connection is down. Reconnecting "
                                 "profile."));
    }
    if (settingsChanged
        && !reconfigureProfile(run, wanted, keyPrefix, bridgeConfigured, current.url.isEmpty()))
        return false;
    return connectProfile(run, settingsChanged);
}

// ---------------------------------------------------------------------------
// Connection health
// ---------------------------------------------------------------------------

namespace {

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
    return runHostCommand(identityStatusCommand(encodedId)).trimmed();
}

// curl prints "000" when no HTTP answer came at all: proxy down, connection
// refused, or the time limit reached.
bool isNoResponse(const QString &status)
{
    return status.isEmpty() || status == QLatin1String("000");
}

// Younger than the connection test interval; a clock that went backwards
// yields a negative age, which counts as young.
bool withinTestInterval(const QDateTime &at, const QDateTime &now)
{
    return at.isValid() && at.secsTo(now) < kConnectionTestIntervalSeconds;
}

// "tedge connect" creates the device in Cumulocity when it is missing there;
// the mapper's sync signal creates nothing. One reconnect per test interval:
// true when it is due now, which also starts the next interval.
bool takeInventoryReconnect(int deviceId)
{
    const QDateTime now = currentUtc();
    return Cumulocity::withDeviceState(deviceId, [&now](Cumulocity::DeviceState &state) {
        if (withinTestInterval(state.health.inventoryReconnectAt, now))
            return false;
        state.health.inventoryReconnectAt = now;
        return true;
    });
}

// The device must exist in the Cumulocity inventory under its external id; a
// missing one gets a reconnect of the profile and a second look.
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

    // A joined profile is never reconnected: it is its owner's.
    if (status == QLatin1String("404") && !cloudConnection().joined
        && takeInventoryReconnect(device->id)) {
        plugin.logWarning(
            QStringLiteral("External ID '%1' was not found in Cumulocity. "
                           "Reconnecting thin-edge profile '%2' to create the device.")
                .arg(externalId, kDefaultProfile));
        ProfileRun run(plugin, device, kDefaultProfile);
        if (!connectProfile(run, true))
            return false;
        status = queryExternalIdStatus(encodedId);
        if (status == QLatin1String("200"))
            return true;
    }

    QString message;
    if (status == QLatin1String("404")) {
        message =
            QStringLiteral("Device is connected to Cumulocity but not onboarded in inventory. "
                           "External ID '%1' was not found, not even after reconnecting the "
                           "thin-edge profile. Check in Cumulocity's Device Management that "
                           "the device exists with this external ID (type c8y_Serial) and "
                           "that its certificate is trusted; the profile is reconnected "
                           "again at most every 120 seconds.")
                .arg(externalId);
    } else {
        message =
            QStringLiteral("Failed to verify Cumulocity inventory visibility for external "
                           "ID '%1'. HTTP status: %2")
                .arg(externalId, isNoResponse(status) ? QStringLiteral("no response") : status);
    }
    return recordVisibilityFailure(plugin, device, message);
}

// The last connection verdict while it is younger than the test interval.
struct CachedVerdict {
    bool fresh = false;
    bool ok = true;
    QString error;
};

CachedVerdict cachedConnectionVerdict(int deviceId)
{
    const QDateTime now = currentUtc();
    CachedVerdict cached;
    Cumulocity::withDeviceState(deviceId, [&](const Cumulocity::DeviceState &state) {
        if (withinTestInterval(state.lastConnectionTestAt, now)) {
            cached.fresh = true;
            cached.ok = state.lastConnectionTestOk;
            cached.error = state.lastConnectionTestError;
        }
    });
    return cached;
}

// The profile is configured first unless it is ready, or unless it is only
// not ready because the health check's connection test failed and that
// verdict still stands.
bool profileConfigurationDue(int deviceId)
{
    const QDateTime now = currentUtc();
    return Cumulocity::withDeviceState(deviceId, [&now](const Cumulocity::DeviceState &state) {
        if (state.profileReady)
            return false;
        return !state.health.profileFailedTest
            || !withinTestInterval(state.lastConnectionTestAt, now);
    });
}

// The last step of a health check: the device is healthy once the inventory
// shows it.
bool confirmInventoryVisibility(Cumulocity &plugin, DeviceInstancePlugin *device)
{
    if (!verifyInventoryVisibility(plugin, device))
        return false;
    device->lastError.clear();
    return true;
}

} // namespace

bool Cumulocity::ensureConnectionHealth(DeviceInstancePlugin *device)
{
    if (!device)
        return false;

    if (!thinEdgeInstalled() && !ensureThinEdge(device))
        return false;

    // A joined profile that its owner disconnected is judged again.
    const CloudConnection joined = cloudConnection();
    if (joined.joined && !cloudProfileConnected(*this, joined.profile)) {
        withDeviceState(device->id, [](DeviceState &state) {
            state.profileReady = false;
            state.health.profileFailedTest = false;
        });
    }

    if (profileConfigurationDue(device->id) && !ensureProfile(device))
        return false;
    const CloudConnection connection = cloudConnection();

    // An expired certificate fails every call, fresh verdict or not.
    const QString expired = buildExpiredCertificateError(connection.profile);
    if (!expired.isEmpty()) {
        recordConnectionVerdict(device->id, false, expired, currentUtc());
        device->lastError = expired;
        logWarning(expired);
        return false;
    }

    const CachedVerdict cached = cachedConnectionVerdict(device->id);
    if (cached.fresh) {
        if (!cached.ok) {
            device->lastError = cached.error;
            return false;
        }
        return confirmInventoryVisibility(*this, device);
    }

    if (!ensureMosquittoRunning(device) || !ensureMapperRunning(connection.profile, device))
        return false;
    if (!testConnectionNow(*this, device))
        return false;
    if (!ensureAgentRunning(device))
        return false;
    return confirmInventoryVisibility(*this, device);
}

// ---------------------------------------------------------------------------
// Service-manager shim, broker and agent
// ---------------------------------------------------------------------------

namespace {

const QString kShimResource = QStringLiteral(":/cumulocity/tedge-service-manager");
const QString kSystemConfigResource = QStringLiteral(":/cumulocity/system.toml");
const HostCommand kBrokerProbe = processProbeCommand(QStringLiteral("mosquitto"));
const HostCommand kAgentProbe = processProbeCommand(QStringLiteral("tedge-agent"));

QByteArray resourceBytes(const QString &resource)
{
    initConnectorResources();
    QFile file(resource);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

bool startBrokerWithSystemd(const Cumulocity &plugin, DeviceInstancePlugin *device)
{
    if (runCommand(kBrokerSystemdStartCommand).trimmed() == QLatin1String("active"))
        return true;
    return plugin.failDevice(
        device,
        QStringLiteral("Mosquitto systemd service failed to start. Check journalctl -u "
                       "mosquitto and /var/log/mosquitto/mosquitto.log for errors or an "
                       "unmanaged broker occupying port 1883."));
}

// The broker program: as the shell finds it, else at one of the usual places;
// empty when there is none.
QString findBrokerProgram()
{
    const QString program = runCommand(toolProbeCommand(QStringLiteral("mosquitto"))).trimmed();
    if (!program.isEmpty())
        return program;
    for (const QString &candidate :
         {QStringLiteral("/usr/sbin/mosquitto"), QStringLiteral("/usr/bin/mosquitto"),
          QStringLiteral("/sbin/mosquitto"), QStringLiteral("/bin/mosquitto")}) {
        if (Tools::fileExists(candidate))
            return candidate;
    }
    return QString();
}

// Without systemd the broker runs as a daemon of its own, logging to a file
// whose tail explains a failed start.
bool startUnmanagedBroker(const Cumulocity &plugin, DeviceInstancePlugin *device)
{
    const QString program = findBrokerProgram();
    if (program.isEmpty()) {
        return plugin.failDevice(device,
                                 QStringLiteral("Mosquitto binary not found, cannot recover "
                                                "thin-edge bridge in container mode."));
    }

    runCommand(brokerDaemonStartCommand(program, daemonLogForAppend(kMosquittoLogPath)));
    runCommand(pauseCommand(1));
    if (!runCommand(kBrokerProbe).trimmed().isEmpty()) {
        noteBrokerOrMapperRestart();
        plugin.logInfo(QStringLiteral("Mosquitto started using container fallback."));
        return true;
    }

    const QString tail = isTrustedDaemonLog(kMosquittoLogPath)
        ? formatCommandOutput(runCommand(logTailCommand(kMosquittoLogPath)))
        : QString();
    QString message = kBrokerNotRunningMessage;
    if (!tail.isEmpty())
        message += QStringLiteral(" Mosquitto log tail: ") + tail;
    return plugin.failDevice(device, message);
}

} // namespace

bool Cumulocity::ensureServiceManagerShim(DeviceInstancePlugin *device)
{
    if (runCommand(kPid1Probe).trimmed() == QLatin1String("systemd"))
        return true;
    if (isServiceManagerShimConfigured())
        return true;

    if (!writeWholeFile(kShimPath, resourceBytes(kShimResource))) {
        return failDevice(
            device,
            QStringLiteral("Failed to write thin-edge Docker service manager shim to ")
                + kShimPath);
    }
    runCommand(makeExecutableCommand(kShimPath));

    if (!writeWholeFile(kSystemConfigPath, resourceBytes(kSystemConfigResource))) {
        return failDevice(device,
                          QStringLiteral("Failed to write thin-edge system configuration to ")
                              + kSystemConfigPath);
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

    const QString pid1 = runCommand(kPid1Probe).trimmed();
    const bool brokerRunning = !runCommand(kBrokerProbe).trimmed().isEmpty();

    switch (mosquittoStartup(pid1, brokerRunning)) {
    case MosquittoRefuseUnknownPid1:
        return failDevice(device,
                          QStringLiteral("Cannot determine PID 1, refusing to start an "
                                         "unmanaged Mosquitto broker."));
    case MosquittoUseSystemd:
        return startBrokerWithSystemd(*this, device);
    case MosquittoAlreadyRunning:
        return true;
    case MosquittoStartUnmanaged:
        break;
    }
    return startUnmanagedBroker(*this, device);
}

bool Cumulocity::ensureAgentRunning(DeviceInstancePlugin *device)
{
    // Without tedge-agent installed there is nothing to keep running.
    if (runCommand(toolProbeCommand(QStringLiteral("tedge-agent"))).trimmed().isEmpty())
        return true;
    if (!runCommand(kAgentProbe).trimmed().isEmpty())
        return true;

    const QString startOutput =
        formatCommandOutput(runCommand(serviceManagerStartCommand(QStringLiteral("tedge-agent"))
                                           .followedBy(QStringLiteral(" 2>&1"))));
    if (!startOutput.isEmpty() && !commandHasError(startOutput))
        logInfo(QStringLiteral("tedge-agent start output: ") + startOutput);
    runCommand(pauseCommand(1));
    if (!runCommand(kAgentProbe).trimmed().isEmpty())
        return true;

    // The log is appended to by every attempt: only what this one wrote
    // belongs in its error text, which otherwise grows with each failure.
    const QString log = daemonLogForAppend(kAgentLogPath);
    const qint64 logOffset = QFileInfo(kAgentLogPath).size();
    runCommand(
        daemonStartCommand(QStringLiteral("tedge-agent"), QStringLiteral("tedge-agent"), log));
    runCommand(pauseCommand(1));
    if (!runCommand(kAgentProbe).trimmed().isEmpty()) {
        logInfo(QStringLiteral("tedge-agent started using container fallback."));
        return true;
    }

    const QString tail = log == kAgentLogPath && isTrustedDaemonLog(kAgentLogPath)
        ? errorOutputTail(formatCommandOutput(runCommand(logTailCommand(kAgentLogPath, logOffset))))
        : QString();
    QString message = kAgentNotRunningMessage;
    if (!tail.isEmpty())
        message += QStringLiteral(" tedge-agent log tail: ") + tail;
    return failDevice(device, message);
}

// ---------------------------------------------------------------------------
// Certificate renewal where thin-edge.io's renewal timer does not run
// (thin-edge.io: configuration/init/systemd/tedge-cert-renewer-c8y@.service)
// ---------------------------------------------------------------------------

namespace {

// What openssl tells of a certificate: when it ends, and whether it signed
// itself. Not readable without openssl or with a file it cannot read.
struct CertificateFacts {
    bool readable = false;
    QDateTime notAfter;
    bool selfSigned = false;
};

CertificateFacts readCertificateFacts(const QString &certificatePath)
{
    CertificateFacts facts;
    if (runCommand(toolProbeCommand(QStringLiteral("openssl"))).trimmed().isEmpty())
        return facts;
    QString end;
    QString subject;
    QString issuer;
    const QStringList lines =
        runCommand(certificateFactsCommand(certificatePath)).split(QLatin1Char('\n'));
    for (const QString &raw : lines) {
        const QString line = raw.trimmed();
        if (line.startsWith(QLatin1String("notAfter=")))
            end = line.mid(9).simplified();
        else if (line.startsWith(QLatin1String("subject=")))
            subject = line.mid(8).trimmed();
        else if (line.startsWith(QLatin1String("issuer=")))
            issuer = line.mid(7).trimmed();
    }
    // openssl writes the end as "Mar  1 10:00:00 2026 GMT", in English.
    const QDateTime parsed =
        QLocale::c().toDateTime(end, QStringLiteral("MMM d HH:mm:ss yyyy 'GMT'"));
    if (!parsed.isValid())
        return facts;
    facts.readable = true;
    facts.notAfter = QDateTime(parsed.date(), parsed.time(), Qt::UTC);
    facts.selfSigned = !subject.isEmpty() && subject == issuer;
    return facts;
}

// Whole days from now to the certificate's end; none once it has ended.
QString daysLeftText(const CertificateFacts &facts, const QDateTime &now)
{
    if (!facts.readable)
        return QStringLiteral("an unknown number of days");
    const qint64 seconds = now.secsTo(facts.notAfter);
    const qint64 days = seconds > 0 ? seconds / (24 * 3600) : 0;
    return days == 1 ? QStringLiteral("1 day") : QString::number(days) + QStringLiteral(" days");
}

enum class RenewalNeed { Due, NotDue, Unsupported, Unknown };

// thin-edge.io's answer whether the certificate is within its minimum
// validity (exit status 0) or not (1); 2 when it cannot read it. A tedge that
// has no such command says so in its usage error.
RenewalNeed askNeedsRenewal(const QString &profile)
{
    const QString output = runCommand(certificateNeedsRenewalCommand(profile));
    if (containsNoCase(output, QStringLiteral("unrecognized subcommand"))
        || containsNoCase(output, QStringLiteral("wasn't expected")))
        return RenewalNeed::Unsupported;
    const int at = output.lastIndexOf(kNeedsRenewalStatusMarker);
    if (at < 0)
        return RenewalNeed::Unknown;
    const QString status = output.mid(at + kNeedsRenewalStatusMarker.size())
                               .section(QLatin1Char('\n'), 0, 0)
                               .trimmed();
    if (status == QLatin1String("0"))
        return RenewalNeed::Due;
    if (status == QLatin1String("1"))
        return RenewalNeed::NotDue;
    return RenewalNeed::Unknown;
}

// Within thin-edge.io's default minimum validity, for a tedge that cannot
// tell by itself.
bool withinDefaultMinimumValidity(const CertificateFacts &facts, const QDateTime &now)
{
    return facts.readable
        && now.secsTo(facts.notAfter) <= qint64(kCertificateRenewalDefaultMinimumDays) * 24 * 3600;
}

// The timer runs only where systemd manages the services. thin-edge.io's
// mapper unit starts the profile's timer from 1.7.0 on; before that it starts
// tedge-cert-renewer@<profile>.timer, whose service takes the profile for a
// cloud's name and renews nothing, and the profile's timer does not exist: so
// there the plug-in renews.
bool renewalTimerActive(const QString &profile)
{
    if (runCommand(kPid1Probe).trimmed() != QLatin1String("systemd"))
        return false;
    return runCommand(certificateRenewalTimerProbe(profile)).trimmed() == QLatin1String("active");
}

// Younger than a day; a time in the future (clock set back) does not count.
bool withinRenewalDay(const QDateTime &at, const QDateTime &now)
{
    if (!at.isValid())
        return false;
    const qint64 age = at.secsTo(now);
    return age >= 0 && age < kCertificateRenewalRetrySeconds;
}

// True when the daily notice of the days left is due now, which also starts
// the next day.
bool takeDailyRenewalNotice(int deviceId)
{
    const QDateTime now = currentUtc();
    return Cumulocity::withDeviceState(deviceId, [&now](Cumulocity::DeviceState &state) {
        if (withinRenewalDay(state.renewal.noticeAt, now))
            return false;
        state.renewal.noticeAt = now;
        return true;
    });
}

bool renewalHeldBack(int deviceId)
{
    const QDateTime now = currentUtc();
    return Cumulocity::withDeviceState(deviceId, [&now](const Cumulocity::DeviceState &state) {
        return withinRenewalDay(state.renewal.attemptAt, now);
    });
}

// A failed renewal holds the next one back for a day; a successful one
// clears that.
void recordRenewalOutcome(int deviceId, bool renewed)
{
    const QDateTime at = renewed ? QDateTime() : currentUtc();
    Cumulocity::withDeviceState(
        deviceId, [&at](Cumulocity::DeviceState &state) { state.renewal.attemptAt = at; });
}

QString withDetail(const QString &message, const QString &detail)
{
    return detail.isEmpty() ? message : message + QLatin1Char(' ') + detail;
}

} // namespace

void Cumulocity::renewCertificateIfDue(DeviceInstancePlugin *device)
{
    if (!device)
        return;
    // A joined profile's certificate is renewed as the plug-in's own would be.
    const CloudConnection connection = cloudConnection();
    const QString profile = connection.profile;
    const QString uuid = m_host.getUuid().trimmed();
    if (uuid.isEmpty() && !connection.joined)
        return;
    const ConnectorIdentityPaths paths = connectorIdentityPaths(uuid, profile);
    const QString certificatePath =
        connection.joined ? connection.certificatePath : paths.certificatePath;
    if (!QFileInfo::exists(certificatePath))
        return;

    // Most checks end here: the certificate is not due.
    const RenewalNeed need = askNeedsRenewal(profile);
    if (need != RenewalNeed::Due && need != RenewalNeed::Unsupported)
        return;
    const CertificateFacts facts = readCertificateFacts(certificatePath);
    const QString daysLeft = daysLeftText(facts, currentUtc());

    if (need == RenewalNeed::Unsupported) {
        if (withinDefaultMinimumValidity(facts, currentUtc())
            && takeDailyRenewalNotice(device->id)) {
            logWarning(
                QStringLiteral("Cumulocity device certificate of profile '%1' expires in %2. "
                               "The installed thin-edge.io cannot renew certificates ('tedge "
                               "cert needs-renewal' is missing): update thin-edge.io, or "
                               "enroll a new certificate for the device before this one "
                               "expires.")
                    .arg(profile, daysLeft));
        }
        return;
    }

    // The tenant's certificate authority renews only what it issued.
    if ((!connection.joined
         && readStoredOnboardingMode(paths.onboardingModePath) == QLatin1String("manual"))
        || facts.selfSigned) {
        if (takeDailyRenewalNotice(device->id)) {
            logWarning(
                QStringLiteral("Cumulocity device certificate of profile '%1' expires in %2. "
                               "It was not issued by the tenant's certificate authority "
                               "(manual onboarding or self-signed), so it is not renewed "
                               "automatically: enroll a new certificate for the device "
                               "before this one expires.")
                    .arg(profile, daysLeft));
        }
        return;
    }
    if (renewalTimerActive(profile)) {
        if (takeDailyRenewalNotice(device->id)) {
            logInfo(QStringLiteral("Cumulocity device certificate of profile '%1' expires in %2; "
                                   "thin-edge.io's timer %3 renews it.")
                        .arg(profile, daysLeft, certificateRenewalTimerName(profile)));
        }
        return;
    }
    if (renewalHeldBack(device->id))
        return;

    logInfo(QStringLiteral("Renewing Cumulocity device certificate of profile '%1' (%2 left).")
                .arg(profile, daysLeft));
    const QString renewOutput = formatCommandOutput(runCommand(certificateRenewCommand(profile)));
    if (!renewOutput.contains(QLatin1String("Certificate renewed successfully"))) {
        recordRenewalOutcome(device->id, false);
        logWarning(withDetail(QStringLiteral("Failed to renew Cumulocity device certificate of "
                                             "profile '%1' (%2 left). Next attempt in 24 hours.")
                                  .arg(profile, daysLeft),
                              errorOutputTail(renewOutput)));
        return;
    }

    // The reconnect validates the new certificate with the cloud and takes
    // it into use. What a reconnect refused is removed, as the timer's service
    // does; one that was cut off or failed before the check leaves the new
    // certificate for the profile's next connect, which checks it and takes it
    // into use.
    const HostCommand reconnect = profileReconnectCommand(profile);
    CommandEnd reconnectEnd = CommandEnd::Finished;
    QString reconnectOutput = runHostCommand(reconnect, &reconnectEnd);
    if (reconnectEnd == CommandEnd::CutOff || reconnectEnd == CommandEnd::Held)
        reconnectOutput += QLatin1Char('\n') + commandTimedOutText(reconnect, reconnectEnd);
    reconnectOutput = formatCommandOutput(reconnectOutput);
    const bool taken = reconnectOutput.contains(
        QLatin1String("The new certificate is now the active certificate"));
    const bool refused =
        !taken && reconnectOutput.contains(QLatin1String("however not using the new certificate"));
    if (taken || refused)
        runCommand(renewedCertificateRemoveCommand(certificatePath));
    // The connection is tested anew at the next check; after a failed
    // reconnect the profile is connected again first.
    withDeviceState(device->id, [taken](DeviceState &state) {
        state.lastConnectionTestAt = QDateTime();
        if (!taken)
            state.profileReady = false;
    });
    recordRenewalOutcome(device->id, taken);
    if (refused) {
        logWarning(withDetail(QStringLiteral("Renewed Cumulocity device certificate of profile "
                                             "'%1', but reconnecting the profile did not take the "
                                             "new certificate into use. Next attempt in 24 hours.")
                                  .arg(profile),
                              errorOutputTail(reconnectOutput)));
        return;
    }
    if (!taken) {
        logWarning(withDetail(
            QStringLiteral(
                "Renewed Cumulocity device certificate of profile '%1', but the reconnect "
                "that takes it into use did not finish; the new certificate stays in "
                "%2.new for the profile's next connect. Next attempt in 24 hours.")
                .arg(profile, certificatePath),
            errorOutputTail(reconnectOutput)));
        return;
    }
    QString exportError;
    if (!connection.joined && !syncConnectorCertificateExport(device, &exportError))
        logWarning(exportError);
    logInfo(QStringLiteral("Renewed Cumulocity device certificate of profile '%1' and reconnected "
                           "the profile.")
                .arg(profile));
}
