#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <sys/types.h>
#include <vector>

namespace zerafin::test {

// The user whom the tests hand files to, and run as, where permissions must
// bind (root's are not checked).
constexpr uid_t kNobody = 65534;
constexpr gid_t kNoGroup = 65534;

// Runs `work` in a child process under another user and group, with no
// supplementary groups, and yields the text it returned (a failure
// description, say), or a text that tells how the child ended otherwise. The
// child is a copy of this process, event loop and all; it ends without
// running this process's exit handlers. Needs root.
QString asUser(uid_t uid, gid_t gid, const std::function<QString()>& work);

// Runs each work in a child process of its own, all at the same time, as
// this user: two starts of the program, say. Yields what each returned (or
// its failure's description), in order, as asUser does.
QStringList inChildren(const std::vector<std::function<QString()>>& works);

}  // namespace zerafin::test
