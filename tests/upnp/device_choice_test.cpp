// Which answering device DiscoverGateway takes: the first whose description
// URL's host is exactly the default gateway's address.
#include "upnp/GatewayDevice.h"

#include <miniupnpc/upnpdev.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace {

// A device list laid out as miniupnpc lays it out, in the given order.
GatewayDevice MakeList(const std::vector<std::string>& urls) {
    // Built from the last URL to the first, each device put in front, so the finished list has the
    // order of urls.
    UPNPDev* head = nullptr;
    for (auto it = urls.rbegin(); it != urls.rend(); ++it) {
        const char st[] = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
        // One block holds the struct and its three strings, as the pointers below lead into
        // buffer. The 2 extra bytes are the URL's terminator and the empty usn; sizeof(st) already
        // counts its own.
        auto* dev = static_cast<UPNPDev*>(malloc(sizeof(UPNPDev) + it->size() + sizeof(st) + 2));
        dev->pNext = head;
        dev->descURL = dev->buffer;
        memcpy(dev->descURL, it->c_str(), it->size() + 1);
        dev->st = dev->descURL + it->size() + 1;
        memcpy(dev->st, st, sizeof(st));
        dev->usn = dev->st + sizeof(st);
        dev->usn[0] = '\0';
        dev->scope_id = 0;
        head = dev;
    }
    return GatewayDevice(head);
}

struct ChoiceCase {
    const char* name;
    std::vector<std::string> urls;
    std::string gateway;
    int chosen;  // index into urls, -1 for none
};

// Found by googletest through the argument's type, so a failure shows the case's name instead of
// raw bytes.
void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.name; }

class DeviceChoice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(DeviceChoice, TakesTheFirstDeviceAtTheGateway) {
    const ChoiceCase& c = GetParam();
    GatewayDevice list = MakeList(c.urls);
    const UPNPDev* found = FindDeviceAtGateway(list.get(), c.gateway);
    if (c.chosen < 0) {
        // The message is built only if the check fails, when found is not null.
        EXPECT_EQ(found, nullptr) << "took " << found->descURL;
        return;
    }
    ASSERT_NE(found, nullptr);
    const UPNPDev* want = list.get();
    // Compares the node itself, not its URL. chosen must be below urls.size(), or the walk runs
    // off the list.
    for (int i = 0; i < c.chosen; ++i) want = want->pNext;
    EXPECT_EQ(found, want) << "took " << found->descURL;
}

// The addresses ending in .1 and .10 are there because one is a prefix of the other: comparing
// only the beginning would pass one of those two cases wrongly. An empty gateway must match no
// device.
const ChoiceCase kCases[] = {
    {"OnlyDeviceAtGateway", {"http://198.18.77.1:5000/rootDesc.xml"}, "198.18.77.1", 0},
    {"DeviceElsewhere", {"http://198.18.77.4:5000/rootDesc.xml"}, "198.18.77.1", -1},
    {"SecondDeviceAtGateway",
     {"http://198.18.77.4:5000/rootDesc.xml", "http://198.18.77.1:5000/rootDesc.xml"}, "198.18.77.1", 1},
    {"FirstOfTwoAtGateway",
     {"http://198.18.77.1:5000/rootDesc.xml", "http://198.18.77.1:2869/other.xml"}, "198.18.77.1", 0},
    {"HostLongerThanGateway", {"http://198.18.77.10:5000/rootDesc.xml"}, "198.18.77.1", -1},
    {"HostShorterThanGateway", {"http://198.18.77.1:5000/rootDesc.xml"}, "198.18.77.10", -1},
    {"NoPortInUrl", {"http://198.18.77.1/rootDesc.xml"}, "198.18.77.1", 0},
    {"NotHttp", {"ftp://198.18.77.1/rootDesc.xml", "http://198.18.77.1/d.xml"}, "198.18.77.1", 1},
    {"NoGatewayOnAdapter", {"http://198.18.77.1:5000/rootDesc.xml"}, "", -1},
    {"NoDevices", {}, "198.18.77.1", -1},
};

// The names become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, DeviceChoice, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ChoiceCase>& info) { return info.param.name; });

}  // namespace
