#pragma once

// Helpers of the probe tools' tests: a fake system device folder, running a
// tool as a child process, and reading archives back.

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <optional>

namespace zerafin::test {

// The runnable tools folder of this build.
QString toolsDir();

// One USB device as the system lists it; a field left unset is a file the
// system does not have.
struct FakeUsbDevice {
    QString name;  // entry name, e.g. "1-1"
    QByteArray idVendor;
    QByteArray idProduct;
    std::optional<QByteArray> manufacturer;
    std::optional<QByteArray> product;
    std::optional<QByteArray> serial;
    std::optional<QByteArray> speed;
    std::optional<QByteArray> descriptors;
    bool asLink = false;  // the entry is a link to the device's folder elsewhere, as on a real system
};

// Raw device + configuration descriptors of a camera with one vendor
// interface and two bulk endpoints; the device descriptor names string
// indexes 1 (maker), 2 (product) and 3 (serial number).
QByteArray cameraDescriptors(quint16 vendor, quint16 product, quint16 bcdUsb);

class FakeSysfs {
public:
    FakeSysfs();
    QString root() const { return m_dir.path() + "/bus/usb/devices"; }
    void add(const FakeUsbDevice& device);
    // A folder that is no device (an interface), which must be passed over.
    void addInterface(const QString& name);

private:
    QTemporaryDir m_dir;
};

struct ToolRun {
    int status = -1;
    QByteArray out;
    QByteArray err;
};

// Runs a program to its end with `env` (or the test's own environment),
// `input` on its standard input, in `workDir`.
ToolRun runTool(const QString& program, const QStringList& args, const QProcessEnvironment& env,
                const QByteArray& input = {}, const QString& workDir = {});

// The environment for running tools: the test's own plus the fake system
// folder, and what sanitizer builds need for a preloaded library.
QProcessEnvironment toolEnvironment(const QString& sysfsRoot = {});

// The member names of a .tar.gz archive and the contents of one member.
QStringList archiveMembers(const QString& archive);
QByteArray archiveMember(const QString& archive, const QString& member);
// The whole archive, decompressed (tar stream), to search for text in it.
QByteArray archiveTarBytes(const QString& archive);

}  // namespace zerafin::test
