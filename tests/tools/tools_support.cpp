/*
 * Builds a fake USB device tree in a temporary directory, runs tools as child processes and reads
 * .tar.gz archives back. FakeSysfs writes each attribute as its own file, text ones ending in a
 * newline, under bus/usb/devices, optionally behind a symbolic link. runTool launches every child
 * process here: it feeds standard input, waits without limit and captures the status and both
 * output streams. The archive helpers are built on it by calling the system's tar and gzip. A
 * setup step that cannot be done throws std::runtime_error, so the calling test errors out.
 */
#include "tools_support.h"

#include "support/fixtures.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <stdexcept>

namespace zerafin::test {

// ZERAFIN_TOOLS_DIR is a compile-time definition, so the path is fixed when this file is built.
QString toolsDir() { return QStringLiteral(ZERAFIN_TOOLS_DIR); }

// Gives 50 bytes: the 18-byte device descriptor followed by the 32-byte configuration set. lo and
// hi write each 16-bit value low byte first, so vendor 0x03C3 becomes 0xC3 then 0x03.
QByteArray cameraDescriptors(quint16 vendor, quint16 product, quint16 bcdUsb) {
    auto lo = [](quint16 v) { return static_cast<char>(v & 0xFF); };
    auto hi = [](quint16 v) { return static_cast<char>(v >> 8); };
    QByteArray d;
    const char device[] = {18, 1, lo(bcdUsb), hi(bcdUsb), 0, 0, 0, 64, lo(vendor), hi(vendor),
                           lo(product), hi(product), 0x00, 0x01, 1, 2, 3, 1};
    d.append(device, sizeof device);
    const char config[] = {9, 2, 32, 0, 1, 1, 0, char(0x80), 100,           // configuration, 32 bytes in all
                           9, 4, 0, 0, 2, char(0xFF), 0, 0, 0,              // vendor interface, 2 endpoints
                           7, 5, char(0x81), 2, 0, 2, 0,                    // bulk IN 0x81, 512 bytes
                           7, 5, 0x02, 2, 0, 2, 0};                         // bulk OUT 0x02, 512 bytes
    d.append(config, sizeof config);
    return d;
}

// Creating the devices folder at once makes an empty FakeSysfs a readable, empty bus.
FakeSysfs::FakeSysfs() { QDir().mkpath(root()); }

void FakeSysfs::add(const FakeUsbDevice& device) {
    // With asLink, the real folder lies under devices/pci0000:00/usb1 and gets its link in root
    // only after all its files are written; otherwise the folder is made directly in root.
    const QString folder = device.asLink ? m_dir.path() + "/devices/pci0000:00/usb1/" + device.name
                                         : root() + "/" + device.name;
    QDir().mkpath(folder);
    writeFile(folder + "/idVendor", device.idVendor + "\n");
    writeFile(folder + "/idProduct", device.idProduct + "\n");
    // Only set fields become files. A set but empty value still yields a file holding just a
    // newline, while an unset one yields no file.
    if (device.manufacturer) writeFile(folder + "/manufacturer", *device.manufacturer + "\n");
    if (device.product) writeFile(folder + "/product", *device.product + "\n");
    if (device.serial) writeFile(folder + "/serial", *device.serial + "\n");
    if (device.speed) writeFile(folder + "/speed", *device.speed + "\n");
    // Descriptors are binary and get no trailing newline.
    if (device.descriptors) writeFile(folder + "/descriptors", *device.descriptors);
    // QFile::link fails when the link name already exists, so two linked devices with one name
    // throw.
    if (device.asLink && !QFile::link(folder, root() + "/" + device.name))
        throw std::runtime_error("cannot link " + device.name.toStdString());
}

void FakeSysfs::addInterface(const QString& name) {
    QDir().mkpath(root() + "/" + name);
    // Class ff and no idVendor file.
    writeFile(root() + "/" + name + "/bInterfaceClass", "ff\n");
}

ToolRun runTool(const QString& program, const QStringList& args, const QProcessEnvironment& env,
                const QByteArray& input, const QString& workDir) {
    QProcess p;
    p.setProcessEnvironment(env);
    if (!workDir.isEmpty()) p.setWorkingDirectory(workDir);
    p.start(program, args);
    // -1 waits without a timeout, here and for finishing.
    if (!p.waitForStarted(-1)) throw std::runtime_error("cannot start " + program.toStdString());
    if (!input.isEmpty()) p.write(input);
    // Closing standard input, even when nothing was written, gives the child end-of-file, so a
    // tool that reads its input cannot wait forever.
    p.closeWriteChannel();
    p.waitForFinished(-1);
    ToolRun r;
    // A crash gives -1, so a tool killed by a signal cannot pass for one that exited with some
    // code.
    r.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    // Output is read after the child ends; QProcess buffers it while waitForFinished runs.
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

QProcessEnvironment toolEnvironment(const QString& sysfsRoot) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // For an empty root the variable stays as the test's own environment has it.
    if (!sysfsRoot.isEmpty()) env.insert(QStringLiteral("ZERAFIN_USB_SYSFS"), sysfsRoot);
    // These variables are stripped so values in the environment that runs the tests cannot reach a
    // tool.
    for (const char* name : {"PROBE_OUT", "PROBE_VENDOR", "PROBE_PRODUCT", "PROBE_USB_VENDOR", "PROBE_NAME",
                             "IOKIT_TRACE", "ASI_TRACE", "LD_PRELOAD"})
        env.remove(QString::fromLatin1(name));
#if ZERAFIN_SANITIZED
    // A sanitized probe gets libusbtap preloaded ahead of its sanitizer runtime.
    const QString asan = env.value(QStringLiteral("ASAN_OPTIONS"));
    // Appends after a colon to keep options already set, so "detect_leaks=1" becomes
    // "detect_leaks=1:verify_asan_link_order=0".
    env.insert(QStringLiteral("ASAN_OPTIONS"),
               (asan.isEmpty() ? QString() : asan + ":") + QStringLiteral("verify_asan_link_order=0"));
    const QString lsan = env.value(QStringLiteral("LSAN_OPTIONS"));
    // The suppressions file is added the same way, after any existing options.
    env.insert(QStringLiteral("LSAN_OPTIONS"), (lsan.isEmpty() ? QString() : lsan + ":") +
                                                   QStringLiteral("suppressions=" ZERAFIN_TOOLS_TEST_SOURCE_DIR "/lsan.supp"));
#endif
    return env;
}

QStringList archiveMembers(const QString& archive) {
    ToolRun r = runTool(QStringLiteral("tar"), {QStringLiteral("-tzf"), archive}, QProcessEnvironment::systemEnvironment());
    if (r.status != 0) throw std::runtime_error("tar -t failed: " + r.err.toStdString());
    // SkipEmptyParts drops the empty piece after tar's last newline, and sorting makes the list
    // independent of archive order.
    QStringList names = QString::fromUtf8(r.out).split('\n', Qt::SkipEmptyParts);
    names.sort();
    return names;
}

QByteArray archiveMember(const QString& archive, const QString& member) {
    // -O sends the member's contents to standard output instead of writing a file.
    ToolRun r = runTool(QStringLiteral("tar"), {QStringLiteral("-xzOf"), archive, member},
                        QProcessEnvironment::systemEnvironment());
    if (r.status != 0) throw std::runtime_error("tar -x failed: " + r.err.toStdString());
    return r.out;
}

QByteArray archiveTarBytes(const QString& archive) {
    // -dc decompresses to standard output, leaving the archive file as it is.
    ToolRun r = runTool(QStringLiteral("gzip"), {QStringLiteral("-dc"), archive}, QProcessEnvironment::systemEnvironment());
    if (r.status != 0) throw std::runtime_error("gzip -d failed: " + r.err.toStdString());
    return r.out;
}

}  // namespace zerafin::test
