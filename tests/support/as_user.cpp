#include "support/as_user.h"

#include "engine/failure.h"

#include <QByteArray>

#include <cerrno>
#include <exception>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zerafin::test {

namespace {

struct Child {
    pid_t pid = -1;
    int output = -1;  // the read end of the pipe that the child's text comes through
    QString failed;   // why it could not be started
};

// Forks a child that runs `become` (false: it could not) and then `work`,
// and writes the text it yields into a pipe.
Child startChild(const std::function<bool()>& become, const std::function<QString()>& work) {
    int fds[2];
    if (::pipe(fds) != 0) return {-1, -1, QStringLiteral("no pipe for the child")};
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return {-1, -1, QStringLiteral("the child could not be started")};
    }
    if (child == 0) {
        ::close(fds[0]);
        QByteArray out;
        if (!become()) {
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
    return {child, fds[0], {}};
}

// Reads the child's text to its end and waits for the child.
QString finishChild(const Child& child) {
    if (child.pid < 0) return child.failed;
    QByteArray got;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(child.output, buffer, sizeof buffer);
        if (n > 0) {
            got.append(buffer, n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    ::close(child.output);
    int status = 0;
    while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return QStringLiteral("the child ended abnormally (%1)").arg(status);
    return QString::fromUtf8(got);
}

}  // namespace

QString asUser(uid_t uid, gid_t gid, const std::function<QString()>& work) {
    const auto become = [uid, gid] { return ::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0; };
    return finishChild(startChild(become, work));
}

QStringList inChildren(const std::vector<std::function<QString()>>& works) {
    std::vector<Child> children;
    for (const auto& work : works) children.push_back(startChild([] { return true; }, work));
    QStringList texts;
    for (const Child& child : children) texts.append(finishChild(child));
    return texts;
}

}  // namespace zerafin::test
