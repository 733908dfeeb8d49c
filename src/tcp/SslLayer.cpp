// Placeholder until TLS lands: no session can start.
#include "tcp/SslLayer.h"

CSslLayer::CSslLayer() : m_state(nullptr) {}
CSslLayer::~CSslLayer() = default;
bool CSslLayer::StartServer(SOCKET, const SslParameters*, HANDLE, DWORD) { return false; }
bool CSslLayer::StartClient(SOCKET, const SslParameters*, HANDLE, DWORD) { return false; }
int CSslLayer::SslRead(void*, int) { return -1; }
int CSslLayer::SslWrite(const void*, int) { return -1; }
bool CSslLayer::HasPendingData() const { return false; }
bool CSslLayer::IsActive() const { return false; }
bool CSslLayer::GetPeerCertificateCN(WCHAR*, DWORD, DWORD*) const { return false; }
bool CSslLayer::GetVersion(SslVersionInfo*) const { return false; }
void CSslLayer::Release() {}
