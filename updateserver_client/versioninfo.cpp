#include "versioninfo.h"

#include "UpdateMessage.pb.h"

#include <QDebug>

int parseVersions(const void *data, unsigned size, VersionInfo *out)
{
    if (!data)
        return 1;
    talvenor::update::Versions msg;
    // The partial parse and the separate check of the required fields print nothing; the full
    // parse would tell protobuf's own log (the standard error stream) about a missing field.
    if (size > static_cast<unsigned>(INT32_MAX) || !msg.ParsePartialFromArray(data, static_cast<int>(size))) {
        qDebug() << "parseVersions: the reply is not a Versions message," << size << "bytes";
        return 2;
    }
    if (!msg.IsInitialized()) {
        qDebug() << "parseVersions: missing required fields:"
                 << QString::fromStdString(msg.InitializationErrorString());
        return 2;
    }
    if (!out)
        return 0;
    VersionInfo info;
    info.licenseAgreementId = msg.licenseagreementid();
    for (const talvenor::update::Channel &c : msg.channels()) {
        info.channelNames.push_back(c.name());
        info.channels.emplace(c.name(), VersionInfo::ChannelVersion{c.version_string(), c.version_number()});
    }
    *out = std::move(info);
    return 0;
}
