// OCSP peers of the verification tests: a PKI whose certificates name loopback OCSP
// responders (made by ocsp_tool.py with python3-cryptography), openssl ocsp
// responders over its index files, and the scripted responder for hostile answers.
// Every child runs on loopback and is stopped by its process id.
#ifndef VORN_TESTS_OCSP_PEERS_H
#define VORN_TESTS_OCSP_PEERS_H

#include "support/http_peers.h"

#include <cstdint>
#include <string>

namespace vorn::test {

class ocsp_pki {
public:
	// Made once per test program in a private directory removed at exit; nullptr
	// when python3 or its cryptography package is missing (see error()).
	static const ocsp_pki *get();
	static const std::string &error();

	std::string dir;
	uint16_t leaf_port = 0; // named by the leaves' OCSP address
	uint16_t ca_port = 0;   // named by the intermediate's
	std::string path(const std::string &base) const { return dir + "/" + base; }
};

// openssl ocsp answering for one CA from an index file (good "V", revoked "R",
// anything else unknown), on the given port.
class openssl_responder {
public:
	openssl_responder(const ocsp_pki &pki, uint16_t port, const std::string &index, const std::string &ca);
	bool ok() const { return ok_; }
	std::string log() const;

private:
	child_process proc_;
	std::string log_;
	bool ok_ = false;
};

// The scripted responder on a free port; its leaf answers follow mode().
class scripted_responder {
public:
	explicit scripted_responder(const ocsp_pki &pki);
	bool ok() const { return port_ != 0; }
	uint16_t port() const { return port_; }
	std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
	void mode(const std::string &m) const;

private:
	child_process proc_;
	std::string mode_file_;
	uint16_t port_ = 0;
};

} // namespace vorn::test

#endif
