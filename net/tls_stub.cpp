// The TLS entry points of a build without a TLS layer: every open reports
// VORN_ERR_NO_TLS, so no connection ever looks encrypted when it is not.
#include "net/tcp.h"

extern "C" {

int vorn_ssl_open(vorn_tcp *tcp)
{
	if (!tcp)
		return VORN_ERR_INVALID_VALUE;
	vorn_error_printf(_("Cannot start TLS: %s\n"), vorn_strerror(VORN_ERR_NO_TLS));
	return VORN_ERR_NO_TLS;
}

void vorn_ssl_close(vorn_tcp *tcp)
{
	// No session is ever attached, so there is nothing to close.
	(void)tcp;
}

ssize_t vorn_ssl_read_timeout(void *session, char *buf, int count, int timeout)
{
	(void)session, (void)buf, (void)count, (void)timeout;
	return VORN_ERR_NO_TLS;
}

ssize_t vorn_ssl_write_timeout(void *session, const char *buf, int count, int timeout)
{
	(void)session, (void)buf, (void)count, (void)timeout;
	return VORN_ERR_NO_TLS;
}

} // extern "C"
