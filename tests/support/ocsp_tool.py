#!/usr/bin/env python3
"""OCSP test peers: a small PKI whose certificates name loopback OCSP responders,
openssl-ocsp index files, stapling answers, and a scripted responder for answers a
real responder would not give.

  ocsp_tool.py pki DIR LEAF_PORT CA_PORT
      root -> intermediate (OCSP at 127.0.0.1:CA_PORT) -> leaves good, revoked,
      unknown, other (OCSP at 127.0.0.1:LEAF_PORT); index files for openssl ocsp
      (leaf-index.txt for the intermediate's leaves, ca-index.txt for the root's),
      stapling answers staple-good.der, staple-revoked.der and staple-unknown.der.
  ocsp_tool.py serve DIR PORT MODEFILE
      answers OCSP POSTs; the leaf answer follows the word in MODEFILE, read per
      request: good revoked unknown wrong_nonce no_nonce old expired_next bad_sig
      unrelated silent huge. The intermediate is always answered good.
"""
import datetime
import http.server
import os
import sys
import time

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509 import ocsp
from cryptography.x509.oid import AuthorityInformationAccessOID, NameOID

NOW = datetime.datetime.now(datetime.timezone.utc)


def name(cn):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])


def make(dir_, base, cn, issuer_cert, issuer_key, ca, ocsp_port=None, hosts=False, serial=None):
    key = ec.generate_private_key(ec.SECP256R1())
    b = (x509.CertificateBuilder()
         .subject_name(name(cn))
         .issuer_name(issuer_cert.subject if issuer_cert else name(cn))
         .public_key(key.public_key())
         .serial_number(serial or x509.random_serial_number())
         .not_valid_before(NOW - datetime.timedelta(days=1))
         .not_valid_after(NOW + datetime.timedelta(days=30))
         .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True))
    if ca:
        b = b.add_extension(x509.KeyUsage(False, False, False, False, False, True, True, False, False),
                            critical=True)
    else:
        import ipaddress
        b = b.add_extension(x509.SubjectAlternativeName(
            [x509.DNSName("localhost"), x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]), critical=False)
        b = b.add_extension(x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
    if ocsp_port:
        b = b.add_extension(x509.AuthorityInformationAccess([x509.AccessDescription(
            AuthorityInformationAccessOID.OCSP,
            x509.UniformResourceIdentifier("http://127.0.0.1:%d/" % ocsp_port))]), critical=False)
    b = b.add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
    cert = b.sign(issuer_key or key, hashes.SHA256())
    with open(os.path.join(dir_, base + ".pem"), "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    with open(os.path.join(dir_, base + ".key"), "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    return cert, key


def load(dir_, base):
    with open(os.path.join(dir_, base + ".pem"), "rb") as f:
        cert = x509.load_pem_x509_certificate(f.read())
    with open(os.path.join(dir_, base + ".key"), "rb") as f:
        key = serialization.load_pem_private_key(f.read(), None)
    return cert, key


def index_line(cert, revoked=False):
    exp = cert.not_valid_after_utc.strftime("%y%m%d%H%M%SZ")
    rev = NOW.strftime("%y%m%d%H%M%SZ") if revoked else ""
    return "%s\t%s\t%s\t%X\tunknown\t/CN=%s\n" % (
        "R" if revoked else "V", exp, rev, cert.serial_number,
        cert.subject.get_attributes_for_oid(NameOID.COMMON_NAME)[0].value)


def answer(cert, issuer, key, status, nonce=None, this_update=None, next_update="default",
           responder=None):
    this_update = this_update or NOW - datetime.timedelta(minutes=5)
    if next_update == "default":
        next_update = NOW + datetime.timedelta(days=1)
    b = ocsp.OCSPResponseBuilder().add_response(
        cert=cert, issuer=issuer, algorithm=hashes.SHA1(), cert_status=status,
        this_update=this_update, next_update=next_update,
        revocation_time=NOW - datetime.timedelta(hours=1) if status == ocsp.OCSPCertStatus.REVOKED else None,
        revocation_reason=None).responder_id(ocsp.OCSPResponderEncoding.HASH, responder or issuer)
    if nonce is not None:
        b = b.add_extension(x509.OCSPNonce(nonce), critical=False)
    return b.sign(key, hashes.SHA256()).public_bytes(serialization.Encoding.DER)


def pki(dir_, leaf_port, ca_port):
    root, root_key = make(dir_, "root", "vorn ocsp test root", None, None, True)
    inter, inter_key = make(dir_, "intermediate", "vorn ocsp test intermediate", root, root_key, True,
                            ocsp_port=ca_port)
    certs = {}
    for base in ("good", "revoked", "unknown", "other"):
        certs[base], _ = make(dir_, base, "localhost", inter, inter_key, False, ocsp_port=leaf_port)
    inter_pem = open(os.path.join(dir_, "intermediate.pem")).read()
    for base in certs:
        with open(os.path.join(dir_, base + "-chain.pem"), "w") as f:
            f.write(open(os.path.join(dir_, base + ".pem")).read() + inter_pem)
    with open(os.path.join(dir_, "leaf-index.txt"), "w") as f:
        f.write(index_line(certs["good"]) + index_line(certs["revoked"], True) + index_line(certs["other"]))
    with open(os.path.join(dir_, "ca-index.txt"), "w") as f:
        f.write(index_line(inter))
    # The leaves share one subject name, which openssl refuses unless told.
    for index in ("leaf-index.txt", "ca-index.txt"):
        with open(os.path.join(dir_, index + ".attr"), "w") as f:
            f.write("unique_subject = no\n")
    with open(os.path.join(dir_, "staple-good.der"), "wb") as f:
        f.write(answer(certs["good"], inter, inter_key, ocsp.OCSPCertStatus.GOOD))
    with open(os.path.join(dir_, "staple-revoked.der"), "wb") as f:
        f.write(answer(certs["revoked"], inter, inter_key, ocsp.OCSPCertStatus.REVOKED))
    with open(os.path.join(dir_, "staple-unknown.der"), "wb") as f:
        f.write(answer(certs["unknown"], inter, inter_key, ocsp.OCSPCertStatus.UNKNOWN))


def serve(dir_, port, modefile):
    root, root_key = load(dir_, "root")
    inter, inter_key = load(dir_, "intermediate")
    leaves = {}
    for base in ("good", "revoked", "unknown", "other"):
        c, _ = load(dir_, base)
        leaves[c.serial_number] = c

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            req = ocsp.load_der_ocsp_request(body)
            try:
                nonce = req.extensions.get_extension_for_class(x509.OCSPNonce).value.nonce
            except x509.ExtensionNotFound:
                nonce = None
            try:
                mode = open(modefile).read().strip()
            except OSError:
                mode = "good"
            if req.serial_number == inter.serial_number:
                der = answer(inter, root, root_key, ocsp.OCSPCertStatus.GOOD, nonce)
            else:
                cert = leaves.get(req.serial_number)
                if mode == "silent":
                    time.sleep(60)
                    return
                status = {"revoked": ocsp.OCSPCertStatus.REVOKED,
                          "unknown": ocsp.OCSPCertStatus.UNKNOWN}.get(mode, ocsp.OCSPCertStatus.GOOD)
                kw = {}
                if mode == "wrong_nonce":
                    nonce = bytes(len(nonce or b"x" * 23))
                elif mode == "no_nonce":
                    nonce = None
                elif mode == "old":
                    kw = {"this_update": NOW - datetime.timedelta(days=4), "next_update": None}
                elif mode == "expired_next":
                    kw = {"this_update": NOW - datetime.timedelta(days=2),
                          "next_update": NOW - datetime.timedelta(days=1)}
                if mode == "unrelated":
                    cert = next(c for s, c in leaves.items() if s != req.serial_number)
                der = answer(cert, inter, inter_key, status, nonce, **kw)
                if mode == "bad_sig":
                    der = der[:-3] + bytes([der[-3] ^ 0x55]) + der[-2:]
            if mode == "huge" and req.serial_number != inter.serial_number:
                der = b"0" * (2 << 20)
            self.send_response(200)
            self.send_header("Content-Type", "application/ocsp-response")
            self.send_header("Content-Length", str(len(der)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(der)

    http.server.ThreadingHTTPServer.daemon_threads = True
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
    srv.serve_forever()


if __name__ == "__main__":
    if sys.argv[1] == "pki":
        pki(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    elif sys.argv[1] == "serve":
        serve(sys.argv[2], int(sys.argv[3]), sys.argv[4])
    else:
        sys.exit(2)
