# Shared by run.sh and test.sh: installs the Debian packages the build needs.
vorn_packages=(
	cmake g++ make pkg-config python3 binutils
	libgnutls28-dev nettle-dev zlib1g-dev libidn2-dev
	libgtest-dev libgmock-dev libbenchmark-dev
	clang-14 libclang-rt-14-dev
	libcurl4-gnutls-dev libxml2-dev libgumbo-dev flex
	nginx-light tinyproxy gnutls-bin openssl python3-cryptography tmux
)

vorn_install_packages() {
	local missing=() p
	for p in "${vorn_packages[@]}" "$@"; do
		dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
	done
	[ ${#missing[@]} -eq 0 ] && return 0
	local sudo=()
	[ "$(id -u)" -ne 0 ] && sudo=(sudo)
	echo "installing: ${missing[*]}"
	"${sudo[@]}" apt-get update -qq
	DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
}
