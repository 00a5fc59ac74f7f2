#include "support/as_user.h"

#include "engine/failure.h"

#include <QByteArray>

#include <cerrno>
#include <exception>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zerafin::test {

QString asUser(uid_t uid, gid_t gid, const std::function<QString()>& work) {
    int fds[2];
    if (::pipe(fds) != 0) return QStringLiteral("no pipe for the child");
    const pid_t child = ::fork();
    if (child < 0) return QStringLiteral("the child could not be started");
    if (child == 0) {
        ::close(fds[0]);
        QByteArray out;
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
            out = "could not become the other user";
        } else {
            try {
                out = work().toUtf8();
            } catch (...) {
                out = describeFailure(std::current_exception()).toUtf8();
            }
        }
        for (qsizetype written = 0; written < out.size();) {
            const ssize_t n = ::write(fds[1], out.constData() + written, size_t(out.size() - written));
            if (n <= 0) break;
            written += n;
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    QByteArray got;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n > 0) {
            got.append(buffer, n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return QStringLiteral("the child ended abnormally (%1)").arg(status);
    return QString::fromUtf8(got);
}

}  // namespace zerafin::test
