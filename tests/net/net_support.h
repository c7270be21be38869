// Helpers of the network tests: captured log channels, loopback listeners, numeric
// address lists and a scripted name lookup behind the resolver's seam.
#ifndef VORN_TESTS_NET_SUPPORT_H
#define VORN_TESTS_NET_SUPPORT_H

#include "net/dns.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace vorn::test {

// A listening TCP socket on an ephemeral loopback port.
class listener {
public:
	explicit listener(const char *ip = "127.0.0.1", int backlog = 16)
	{
		sockaddr_storage ss{};
		socklen_t len;
		int family = std::strchr(ip, ':') ? AF_INET6 : AF_INET;
		if (family == AF_INET) {
			auto *sin = reinterpret_cast<sockaddr_in *>(&ss);
			sin->sin_family = AF_INET;
			inet_pton(AF_INET, ip, &sin->sin_addr);
			len = sizeof *sin;
		} else {
			auto *sin6 = reinterpret_cast<sockaddr_in6 *>(&ss);
			sin6->sin6_family = AF_INET6;
			inet_pton(AF_INET6, ip, &sin6->sin6_addr);
			len = sizeof *sin6;
		}
		fd_ = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
		if (fd_ < 0)
			return;
		if (bind(fd_, reinterpret_cast<sockaddr *>(&ss), len) || listen(fd_, backlog)) {
			close(fd_);
			fd_ = -1;
			return;
		}
		getsockname(fd_, reinterpret_cast<sockaddr *>(&ss), &len);
		port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in *>(&ss)->sin_port
						: reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port);
	}
	~listener()
	{
		if (fd_ >= 0)
			close(fd_);
	}
	listener(const listener &) = delete;
	listener &operator=(const listener &) = delete;

	bool ok() const { return fd_ >= 0; }
	int fd() const { return fd_; }
	uint16_t port() const { return port_; }

	// The next connection, or -1 when none arrives within the bound.
	int accept_one(int timeout_ms = 5000) const
	{
		pollfd p{fd_, POLLIN, 0};
		if (poll(&p, 1, timeout_ms) <= 0)
			return -1;
		return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
	}

private:
	int fd_ = -1;
	uint16_t port_ = 0;
};

// A numeric address list of one socket type, from the system's getaddrinfo.
inline addrinfo *numeric_list(const char *ip, uint16_t port, int socktype = SOCK_STREAM)
{
	addrinfo hints{};
	hints.ai_family = AF_UNSPEC;
	hints.ai_socktype = socktype;
	hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
	addrinfo *res = nullptr;
	std::string serv = std::to_string(port);
	if (getaddrinfo(ip, serv.c_str(), &hints, &res))
		return nullptr;
	return res;
}

// Chains lists in the order given.
inline addrinfo *chain(std::vector<addrinfo *> lists)
{
	addrinfo *head = nullptr, **tail = &head;
	for (addrinfo *l : lists) {
		*tail = l;
		while (*tail)
			tail = &(*tail)->ai_next;
	}
	return head;
}

inline std::string numeric_host(const addrinfo *ai)
{
	char host[1025];
	if (getnameinfo(ai->ai_addr, ai->ai_addrlen, host, sizeof host, nullptr, 0, NI_NUMERICHOST))
		return "?";
	return host;
}

// Whether a lookup of this node stays on this machine: no node, localhost, or a
// numeric address.
inline bool stays_local(const char *node)
{
	if (!node || std::strcmp(node, "localhost") == 0)
		return true;
	unsigned char scratch[sizeof(in6_addr)];
	return inet_pton(AF_INET, node, scratch) == 1 || inet_pton(AF_INET6, node, scratch) == 1;
}

// For the whole test program, any other name fails with EAI_NONAME instead of
// reaching the machine's name server, even when a test goes wrong (a cache that
// misses, say). It keeps no state, so threads may share it.
class local_lookups_only : public ::testing::Environment {
public:
	void SetUp() override
	{
		saved_ = detail::dns_getaddrinfo_hook;
		detail::dns_getaddrinfo_hook = lookup;
	}
	void TearDown() override { detail::dns_getaddrinfo_hook = saved_; }

private:
	static int lookup(const char *node, const char *service, const addrinfo *hints, addrinfo **res)
	{
		return stays_local(node) ? getaddrinfo(node, service, hints, res) : EAI_NONAME;
	}
	detail::getaddrinfo_fn saved_ = nullptr;
};
inline ::testing::Environment *const local_lookups_registered =
	::testing::AddGlobalTestEnvironment(new local_lookups_only);

// Replaces the resolver's lookup and pause for one test. Numeric hosts and
// localhost go to the real getaddrinfo; a scripted name gives its script; any
// other name fails with EAI_NONAME and never reaches a name server.
class lookup_script {
public:
	struct call {
		std::string node;    // "(null)" for NULL
		std::string service; // "(null)" for NULL
		int family, socktype, flags;
	};

	lookup_script()
	{
		saved_lookup_ = detail::dns_getaddrinfo_hook;
		saved_sleep_ = detail::dns_millisleep_hook;
		current() = this;
		detail::dns_getaddrinfo_hook = lookup;
		detail::dns_millisleep_hook = sleep;
	}
	~lookup_script()
	{
		detail::dns_getaddrinfo_hook = saved_lookup_;
		detail::dns_millisleep_hook = saved_sleep_;
		current() = nullptr;
	}
	lookup_script(const lookup_script &) = delete;
	lookup_script &operator=(const lookup_script &) = delete;

	int fail_with = 0;      // error code of the next failures
	int fail_times = 0;     // how many lookups fail with it
	// A scripted name: its numeric addresses, in order, for every socket type.
	std::string name;
	std::vector<std::string> addresses;
	std::vector<call> calls;
	std::vector<int> sleeps;
	void (*on_sleep)(int ms) = nullptr;

private:
	static lookup_script *&current()
	{
		static lookup_script *s;
		return s;
	}
	static int lookup(const char *node, const char *service, const addrinfo *hints, addrinfo **res)
	{
		lookup_script *s = current();
		s->calls.push_back({node ? node : "(null)", service ? service : "(null)", hints->ai_family,
			hints->ai_socktype, hints->ai_flags});
		if (s->fail_times > 0) {
			s->fail_times--;
			return s->fail_with;
		}
		if (node && !s->name.empty() && s->name == node) {
			std::vector<addrinfo *> parts;
			for (auto &a : s->addresses) {
				addrinfo h = *hints;
				h.ai_family = AF_UNSPEC;
				h.ai_flags = AI_NUMERICHOST | (service ? AI_NUMERICSERV : 0);
				addrinfo *one = nullptr;
				if (getaddrinfo(a.c_str(), service, &h, &one) == 0)
					parts.push_back(one);
			}
			*res = chain(parts);
			return *res ? 0 : EAI_NONAME;
		}
		return stays_local(node) ? getaddrinfo(node, service, hints, res) : EAI_NONAME;
	}
	static void sleep(int ms)
	{
		lookup_script *s = current();
		s->sleeps.push_back(ms);
		if (s->on_sleep)
			s->on_sleep(ms);
	}

	detail::getaddrinfo_fn saved_lookup_;
	detail::millisleep_fn saved_sleep_;
};

} // namespace vorn::test

#endif
