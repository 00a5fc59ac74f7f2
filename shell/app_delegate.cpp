/*
 * Defines the application-level object's constructor, which only passes its parent to QObject.
 */
#include "shell/app_delegate.h"

namespace zerafin::shell {

AppDelegate::AppDelegate(QObject* parent) : QObject(parent) {}

}  // namespace zerafin::shell
