// A session's record buffers, sized to what it moves.
//
// Every recv and send is a system call (under Wine a wineserver round trip
// of 100-200 us on a busy machine). Left alone, OpenSSL reads each record
// with two recv calls (the 5-byte header, then the body) and sends each
// 16 KiB record with its own send: 17,051 recv and 8,333 send calls per
// 128 MiB on loopback, the recv calls 90% of the reader's time (55 MiB/s).
// Reading ahead into a large buffer takes many records per recv, and a
// buffer in front of the socket sends several records per send.
//
// Large buffers on every session cost about 700 KiB each, and a session
// that handshakes, trickles or waits gains nothing from them. So a session
// reads ahead into OpenSSL's own 16 KiB buffer and sends each record as it
// comes; a stream of data in switches it to the large read buffer, a write
// of more than one record puts the large send buffer in front of the socket
// until it is sent. Every buffer goes as soon as it is empty (OpenSSL's
// release mode for its own), so a quiet session holds none; the large ones
// go back to a small stock for the next (SslMemory.cpp).
#include "tcp/SslInternal.h"

namespace ssltls {

namespace {

// Read between two dry sockets that makes a stream: a few full records.
const DWORD kStreamBytes = 64 * 1024;

}  // namespace

void SetUpRecordIo(SSL* ssl) {
    SSL_set_read_ahead(ssl, 1);
    SSL_set_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
}

void AfterRead(SSL* ssl, RecordBuffers* state, int count) {
    state->burstBytes += static_cast<DWORD>(count);
    if (state->streaming || state->burstBytes < kStreamBytes) return;
    // Read buffers are allocated when the last one has been emptied.
    state->streaming = true;
    SSL_set_default_read_buffer_len(ssl, kReadAheadBytes);
}

void AfterSocketDry(SSL* ssl, RecordBuffers* state) {
    if (state->streaming && state->burstBytes < kStreamBytes) {
        state->streaming = false;
        SSL_set_default_read_buffer_len(ssl, 0);
    }
    state->burstBytes = 0;
}

void BeforeWrite(SSL* ssl, RecordBuffers* state, int count) {
    if (state->largeSend || count <= SSL3_RT_MAX_PLAIN_LENGTH) return;
    BIO* socketBio = SSL_get_wbio(ssl);
    OwnedBio buffer(BIO_new(BIO_f_buffer()));
    // Without it the records go out one by one: slower, not wrong.
    if (socketBio == nullptr || !buffer || BIO_set_write_buffer_size(buffer.get(), kSendBufferBytes) <= 0) return;
    // The chain takes over the session's reference to the socket BIO (the
    // read side holds its own) and hands it back when it goes.
    BIO_up_ref(socketBio);
    BIO_push(buffer.get(), socketBio);
    // The session takes the chain.
    SSL_set0_wbio(ssl, buffer.release());
    state->largeSend = true;
}

void AfterSent(SSL* ssl, RecordBuffers* state) {
    if (!state->largeSend) return;
    BIO* buffer = SSL_get_wbio(ssl);
    BIO* socketBio = BIO_next(buffer);
    if (socketBio == nullptr || BIO_wpending(buffer) != 0 || BIO_up_ref(socketBio) != 1) return;
    SSL_set0_wbio(ssl, socketBio);
    state->largeSend = false;
}

}  // namespace ssltls
