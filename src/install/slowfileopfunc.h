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

protected:
    // Lets `produce` write the whole output into the temporary name, makes it durable, then
    // renames it onto the destination (over an existing one only when `replace` is set). On any
    // failure the temporary is removed and the destination is as it was.
    bool writeThrough(const std::function<bool(const QString &temporary)> &produce, bool replace);

    QString m_Source;
    QString m_Patch;
    QString m_Destination;
};
