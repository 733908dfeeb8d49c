// What the TLS layer keeps for the whole process: the configured contexts
// that sessions with the same certificate files share, and a few spare
// record buffers.
#pragma once

// Frees all of it; sessions still open keep their own references. Called by KsCleanUp.
void SslReleaseSharedState();
