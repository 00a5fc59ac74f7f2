// The stand-in scanner against a fake system device folder.

#include "tools_support.h"

#include "support/fixtures.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace zerafin::test;
using Json = nlohmann::ordered_json;

namespace {

// The compiled scanner sits in the build folder under the tools directory.
QString scanner() { return toolsDir() + "/build/pa_scan"; }

// Runs the scanner with ZERAFIN_USB_SYSFS pointed at `root` and parses its standard output as
// JSON; a parse error throws and fails the test. Every run must leave standard error empty and end
// its output with a newline. The exit status is handed back only when a pointer is given.
Json scan(const QString& root, int* status = nullptr) {
    ToolRun r = runTool(scanner(), {}, toolEnvironment(root));
    if (status) *status = r.status;
    EXPECT_TRUE(r.err.isEmpty()) << r.err.toStdString();
    EXPECT_TRUE(r.out.endsWith('\n'));
    return Json::parse(r.out.toStdString());
}

}  // namespace

TEST(Scanner, ListsTheCamerasOfTheFourMakersAsTheSystemSeesThem) {
    FakeSysfs sys;
    // On a USB 2 port (high speed), reached through a link as on a real system.
    sys.add({.name = "1-1", .idVendor = "03c3", .idProduct = "620a", .manufacturer = "Maker A",
             .product = "Cam 620", .serial = "SER-1", .speed = "480",
             .descriptors = cameraDescriptors(0x03C3, 0x620A, 0x0300), .asLink = true});
    // Sits beside the devices in the same folder with no idVendor file, and must not show up in
    // the answer.
    sys.addInterface("1-1:1.0");
    // On a USB 3 port.
    sys.add({.name = "2-1", .idVendor = "a0a0", .idProduct = "6101", .manufacturer = "Maker B",
             .product = "Cam B", .speed = "5000", .descriptors = cameraDescriptors(0xA0A0, 0x6101, 0x0300)});
    // Another vendor's device and a root hub: left out.
    sys.add({.name = "2-2", .idVendor = "046d", .idProduct = "c52b", .manufacturer = "Other",
             .product = "Mouse", .speed = "12", .descriptors = cameraDescriptors(0x046D, 0xC52B, 0x0200)});
    sys.add({.name = "usb1", .idVendor = "1d6b", .idProduct = "0002", .speed = "480"});
    // Strings the device never gave, no speed, no descriptors: nothing made up.
    sys.add({.name = "3-1", .idVendor = "1618", .idProduct = "c184"});
    // A full-speed camera whose strings could not be read back, with cut descriptors.
    FakeUsbDevice cut{.name = "3-2", .idVendor = "0547", .idProduct = "b134", .speed = "12",
                      .descriptors = cameraDescriptors(0x0547, 0xB134, 0x0200).left(10)};
    // left(10) keeps the first ten of the device descriptor's eighteen bytes. These end just after
    // the two vendor-id bytes that cameraDescriptors writes at offsets 8 and 9.
    sys.add(cut);
    zerafin::test::writeFile(sys.root() + "/3-2/manufacturer/unreadable", "");  // a folder where text belongs
    // SuperSpeed+ and an unknown speed text.
    sys.add({.name = "4-1", .idVendor = "0547", .idProduct = "1001", .manufacturer = "Maker D", .product = "",
             .speed = "10000", .descriptors = cameraDescriptors(0x0547, 0x1001, 0x0310)});
    sys.add({.name = "4-2", .idVendor = "1618", .idProduct = "0921", .manufacturer = "Maker E",
             .product = "Cam E", .speed = "unknown", .descriptors = cameraDescriptors(0x1618, 0x0921, 0x0200)});
    // Not a device: ids that are not four hex digits.
    sys.add({.name = "5-1", .idVendor = "3c3", .idProduct = "620a", .speed = "480"});

    // Starting at -1 makes a scan that never sets the status show up as a failure.
    int status = -1;
    Json answer = scan(sys.root(), &status);
    EXPECT_EQ(status, 0);
    // The rows keep the order the entries were added, which is also their name order. The hub, the
    // other vendor's device and the malformed ids are left out. Ids come back upper-cased. Absent
    // or unreadable strings give empty text and "answers": false. "usb" is 2 for speeds 480 and
    // 12, 3 for 5000 and 10000, and 0 for a missing or unknown speed.
    Json expected = Json::parse(R"({"cameras":[
        {"maker":"Maker A","product_name":"Cam 620","vendor":"03C3","product":"620A","answers":true,"usb":2},
        {"maker":"Maker B","product_name":"Cam B","vendor":"A0A0","product":"6101","answers":true,"usb":3},
        {"maker":"","product_name":"","vendor":"1618","product":"C184","answers":false,"usb":0},
        {"maker":"","product_name":"","vendor":"0547","product":"B134","answers":false,"usb":2},
        {"maker":"Maker D","product_name":"","vendor":"0547","product":"1001","answers":true,"usb":3},
        {"maker":"Maker E","product_name":"Cam E","vendor":"1618","product":"0921","answers":true,"usb":0}
      ],"error":null})");
    EXPECT_EQ(answer, expected) << answer.dump(1);
    // The serial number is in the fake folder but must not reach the output anywhere.
    EXPECT_EQ(answer.dump().find("SER-1"), std::string::npos);
}

TEST(Scanner, AnEmptyBusIsNoError) {
    FakeSysfs sys;
    // The constructor already made the devices folder, so this bus exists but holds nothing; the
    // answer is an empty list with a null error.
    Json answer = scan(sys.root());
    EXPECT_EQ(answer, Json::parse(R"({"cameras":[],"error":null})"));
}

TEST(Scanner, ABusThatCannotBeReadIsReportedAsTheError) {
    FakeSysfs sys;
    int status = -1;
    // The path was never created. The scanner still exits 0, puts the failure in "error" and must
    // name the missing path there.
    Json answer = scan(sys.root() + "/missing", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(answer["cameras"], Json::array());
    ASSERT_TRUE(answer["error"].is_string());
    EXPECT_NE(answer["error"].get<std::string>().find("missing"), std::string::npos);
}

TEST(Scanner, DeviceStringsThatAreNotUtf8StillGiveValidJson) {
    FakeSysfs sys;
    // The manufacturer ends in a lone 0xFF byte, which is never valid UTF-8; the product holds a
    // valid three-byte UTF-8 sequence.
    sys.add({.name = "1-1", .idVendor = "03c3", .idProduct = "620a", .manufacturer = QByteArray("Mak\xff", 4),
             .product = "Cam \xe2\x98\x85", .speed = "480", .descriptors = cameraDescriptors(0x03C3, 0x620A, 0x0200)});
    Json answer = scan(sys.root());
    ASSERT_EQ(answer["cameras"].size(), 1u);
    // The invalid byte comes back as U+FFFD, the replacement character, in its three UTF-8 bytes,
    // while the valid sequence passes through unchanged.
    EXPECT_EQ(answer["cameras"][0]["maker"], "Mak\xef\xbf\xbd");
    EXPECT_EQ(answer["cameras"][0]["product_name"], "Cam \xe2\x98\x85");
}
