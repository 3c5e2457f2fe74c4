#pragma once
// The fingerprint device's connect limit for one test: set on construction, put back to what it
// was when the test ends, also when it fails early.

#include "device/FpDevice.h"

class ScopedConnectLimit {
public:
    explicit ScopedConnectLimit(int ms) : saved_(CFpDevice::ConnectLimitMs()) { Set(ms); }
    ~ScopedConnectLimit() { CFpDevice::SetConnectLimitMs(saved_); }
    ScopedConnectLimit(const ScopedConnectLimit&) = delete;
    ScopedConnectLimit& operator=(const ScopedConnectLimit&) = delete;
    void Set(int ms) { CFpDevice::SetConnectLimitMs(ms); }

private:
    const int saved_;
};
