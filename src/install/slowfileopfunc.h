// Base of the pool-thread workers of the slow file operations: copies of the paths, and the one
// way they write their output.
#pragma once

#include "tasks/asyncfunc.h"

#include <QString>

#include <functional>

class SlowFileOpFunc : public ASyncFunc {
    Q_OBJECT
public:
    SlowFileOpFunc(const QString &source, const QString &patch, const QString &destination);

    // The name an output is written under before it is complete: hidden, in the destination's
    // own directory, so that the final rename stays on one file system.
    static QString temporaryName(const QString &destination);

    // Lets `produce` write the whole output into temporaryName(destination), makes it durable,
    // then renames it onto `destination` (over an existing one only when `replace` is set). On
    // any failure the temporary is removed and the destination is as it was. Any thread.
    static bool writeThrough(const QString &destination,
                             const std::function<bool(const QString &temporary)> &produce, bool replace);

protected:
    QString m_Source;
    QString m_Patch;
    QString m_Destination;
};
