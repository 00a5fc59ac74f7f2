#pragma once

#include "engine/probe.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace zerafin::window {

// What the send dialog returns when the user presses Send.
struct Sender {
    QString name;      // trimmed
    QString email;     // trimmed
    QString account;   // trimmed; empty when sign-in was not offered
    QString password;  // exactly as typed; empty when sign-in was not offered
    QString note;      // trimmed
    bool operator==(const Sender&) const = default;
};

// What the page gives the send dialog when it opens it.
struct SendDialogSettings {
    SenderDetails sender;                  // remembered "name" and "email"
    QStringList files;                     // the sealed files the send transmits
    bool partial = false;                  // only sealed failure files will go
    bool newToCatalogue = false;           // offer sign-in and publishing
    std::optional<QString> catalogueName;  // the target camera's catalogue model name
};

// Total size of the files in kilobytes, halves rounded away from zero; a
// file that does not exist counts 0. Reads the file system.
qint64 kilobytesOf(const QStringList& files);

}  // namespace zerafin::window
