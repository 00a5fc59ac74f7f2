// Stand-in scanner: lists the cameras of the four camera makers on the USB
// bus as the system sees them, as one JSON object on standard output.
//
//   {"cameras": [{"maker", "product_name", "vendor", "product", "answers", "usb"}...],
//    "error": null or the reason the bus could not be read}
//
// It reads only what the system already holds about each device; it sends
// nothing to the devices.

#include "usb_sysfs.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>

using zerafin::tools::hasDeviceDescriptor;
using zerafin::tools::hex4;
using zerafin::tools::isCameraVendor;
using zerafin::tools::listUsbDevices;
using zerafin::tools::usbDevicesRoot;
using zerafin::tools::usbGeneration;

int main(int argc, char**) {
    nlohmann::ordered_json answer;
    answer["cameras"] = nlohmann::ordered_json::array();
    answer["error"] = nullptr;
    if (argc > 1) {
        answer["error"] = "pa_scan takes no arguments";
    } else {
        std::string error;
        auto devices = listUsbDevices(usbDevicesRoot(), error);
        if (!error.empty()) {
            answer["error"] = error;
        } else {
            for (const auto& d : devices) {
                if (!isCameraVendor(d.vendor)) continue;
                nlohmann::ordered_json camera;
                // A string the device did not give stays empty: nothing is made up.
                camera["maker"] = d.manufacturer.value_or("");
                camera["product_name"] = d.productName.value_or("");
                camera["vendor"] = hex4(d.vendor);
                camera["product"] = hex4(d.product);
                camera["answers"] = hasDeviceDescriptor(d.descriptors);
                camera["usb"] = usbGeneration(d.speed);
                answer["cameras"].push_back(std::move(camera));
            }
        }
    }
    // Bytes that are not UTF-8 in a device string are replaced, so the
    // answer is always valid JSON.
    std::string text = answer.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    text += '\n';
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) return 1;
    return 0;
}
