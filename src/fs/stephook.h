// For tests: a watch on the calls that change a name, called on the calling thread just before
// each with what it is about to do and the name, so that a test can end the process there.
#ifndef FS_STEPHOOK_H
#define FS_STEPHOOK_H

#include <QString>

#include <functional>

class StepHook
{
public:
    using Function = std::function<void(const char *step, const QString &path)>;

    void set(const Function &function) { m_function = function; }
    void operator()(const char *step, const QString &path) const
    {
        if (m_function)
            m_function(step, path);
    }

private:
    Function m_function;
};

#endif // FS_STEPHOOK_H
