// miniupnpc's XML parser (minixml.c, as the bootstrap patched and built it),
// which reads the gateway's description and every SOAP answer: on any bytes
// it reads only inside them, and every name, attribute and text it reports
// lies inside them too.
//
// Input: the document, as it arrived.
#include "FuzzInput.h"

extern "C" {
#include "minixml.h"
}

#include <vector>

namespace {

struct Bounds {
    const char* begin;
    const char* end;
};

void CheckRange(void* data, const char* p, int n) {
    const Bounds* b = static_cast<const Bounds*>(data);
    FUZZ_CHECK(n >= 0);
    FUZZ_CHECK(p >= b->begin && p + n <= b->end);
    volatile char sink = 0;
    for (int i = 0; i < n; ++i) sink = static_cast<char>(sink ^ p[i]);  // the sanitizer sees every byte
    (void)sink;
}

void OnAttribute(void* data, const char* name, int nameLen, const char* value, int valueLen) {
    CheckRange(data, name, nameLen);
    CheckRange(data, value, valueLen);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 1 << 20) return 0;
    // Exactly the bytes received: the first read past them is a finding.
    std::unique_ptr<char[]> doc(new char[size]);
    std::memcpy(doc.get(), data, size);
    Bounds bounds{doc.get(), doc.get() + size};
    xmlparser parser = {};
    parser.xmlstart = doc.get();
    parser.xmlsize = static_cast<int>(size);
    parser.data = &bounds;
    parser.starteltfunc = CheckRange;
    parser.endeltfunc = CheckRange;
    parser.datafunc = CheckRange;
    parser.attfunc = OnAttribute;
    parsexml(&parser);
    return 0;
}
