#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>

namespace zerafin {

// File names are bytes, and not every name is UTF-8. A path travels through
// the engine as text in which each byte that is not part of valid UTF-8
// stands as one code point U+DC80..U+DCFF; valid UTF-8 never yields a lone
// surrogate, so the mapping is one to one and a name read from a listing
// reaches the call that uses it byte for byte. Every path handed to the
// system goes through nativePath, and every name read from it through
// pathFromNative.
QByteArray nativePath(QStringView path);
QString pathFromNative(QByteArrayView native);

// A path as it is shown or logged, and as it goes into what the program
// names after it (a sealed file, an envelope's "bundle"): the bytes decoded
// as UTF-8, what cannot be decoded as U+FFFD.
QString shownPath(const QString& path);

}  // namespace zerafin
