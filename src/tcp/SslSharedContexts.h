// What the TLS layer keeps for the whole process: the configured contexts
// that sessions with the same certificate files share.
#pragma once

// Frees every kept context; sessions still open keep their own references.
// Called by KsCleanUp.
void SslReleaseSharedContexts();
