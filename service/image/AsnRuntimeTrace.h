#pragma once
// Included first in every file of the asn1c runtime (service/CMakeLists.txt). The runtime's debug
// trace is off, but its calls still evaluate their arguments, and those format tags into one static
// buffer (ber_tlv_tag_string) on every encode and decode: a race between the threads that code at
// once (the image channels of two devices, a client beside the service). The runtime defines its
// trace only when none is defined already; this one drops its arguments unevaluated.
#define ASN_DEBUG(...) ((void)0)
