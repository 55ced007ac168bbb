"""The appliance's certificates: its CA, the server certificate for the
loopback names, a second "foreign" CA that nobody trusts (for refusal tests),
and client certificates issued from either CA."""

import datetime
import ipaddress
import os
from dataclasses import dataclass

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

SERVER_NAMES = ["localhost"]
SERVER_IPS = ["127.0.0.1", "::1"]


def _now():
    return datetime.datetime.now(datetime.timezone.utc)


def rfc3339(t):
    """RFC 3339 in UTC; a naive time (as certificates give) is taken as UTC."""
    if t.tzinfo is None:
        t = t.replace(tzinfo=datetime.timezone.utc)
    return t.astimezone(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def new_key(key_type):
    if key_type == "rsa":
        return rsa.generate_private_key(public_exponent=65537, key_size=2048)
    if key_type == "ec":
        return ec.generate_private_key(ec.SECP256R1())
    raise ValueError(f"unknown key type {key_type!r}")


def key_pem(key):
    """The key the way the agent stores its own: PKCS #1 for RSA, SEC 1 for EC."""
    return key.private_bytes(
        serialization.Encoding.PEM,
        serialization.PrivateFormat.TraditionalOpenSSL,
        serialization.NoEncryption(),
    ).decode()


def cert_pem(cert):
    return cert.public_bytes(serialization.Encoding.PEM).decode()


def _name(common_name):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])


@dataclass
class Authority:
    """A CA that can sign certificates."""

    cert: x509.Certificate
    key: object

    @property
    def pem(self):
        return cert_pem(self.cert)

    def sign(self, subject, public_key, not_before, not_after, extensions):
        builder = (
            x509.CertificateBuilder()
            .subject_name(subject)
            .issuer_name(self.cert.subject)
            .public_key(public_key)
            .serial_number(x509.random_serial_number())
            .not_valid_before(not_before)
            .not_valid_after(not_after)
            .add_extension(
                x509.AuthorityKeyIdentifier.from_issuer_public_key(self.key.public_key()),
                critical=False,
            )
        )
        for ext, critical in extensions:
            builder = builder.add_extension(ext, critical=critical)
        return builder.sign(self.key, hashes.SHA256())


def _new_authority(common_name):
    key = new_key("ec")
    now = _now()
    cert = (
        x509.CertificateBuilder()
        .subject_name(_name(common_name))
        .issuer_name(_name(common_name))
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(days=1))
        .not_valid_after(now + datetime.timedelta(days=3650))
        .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
        .add_extension(
            x509.KeyUsage(
                digital_signature=True, content_commitment=False, key_encipherment=False,
                data_encipherment=False, key_agreement=False, key_cert_sign=True,
                crl_sign=True, encipher_only=False, decipher_only=False,
            ),
            critical=True,
        )
        .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
        .sign(key, hashes.SHA256())
    )
    return Authority(cert, key)


def _leaf_extensions(eku):
    return [
        (x509.BasicConstraints(ca=False, path_length=None), True),
        (
            x509.KeyUsage(
                digital_signature=True, content_commitment=False, key_encipherment=True,
                data_encipherment=False, key_agreement=False, key_cert_sign=False,
                crl_sign=False, encipher_only=False, decipher_only=False,
            ),
            True,
        ),
        (x509.ExtendedKeyUsage([eku]), False),
    ]


@dataclass
class Issued:
    cert: x509.Certificate
    key_pem: str

    @property
    def cert_pem(self):
        return cert_pem(self.cert)

    @property
    def serial(self):
        return format(self.cert.serial_number, "x")


class PKI:
    """Loads the appliance's certificates from `folder`, making the missing ones."""

    def __init__(self, folder):
        self.folder = folder
        os.makedirs(folder, exist_ok=True)
        self.ca = self._authority("ca", "Tavo Test Appliance CA")
        self.foreign = self._authority("foreign-ca", "Tavo Foreign CA")
        self.server_cert_path = os.path.join(folder, "server.crt")
        self.server_key_path = os.path.join(folder, "server.key")
        if not (os.path.exists(self.server_cert_path) and os.path.exists(self.server_key_path)):
            self._make_server_certificate()

    def path(self, name):
        return os.path.join(self.folder, name)

    @property
    def ca_path(self):
        return self.path("ca.crt")

    @property
    def foreign_ca_path(self):
        return self.path("foreign-ca.crt")

    def _authority(self, stem, common_name):
        crt, key = self.path(stem + ".crt"), self.path(stem + ".key")
        if os.path.exists(crt) and os.path.exists(key):
            with open(crt, "rb") as f:
                cert = x509.load_pem_x509_certificate(f.read())
            with open(key, "rb") as f:
                pkey = serialization.load_pem_private_key(f.read(), password=None)
            return Authority(cert, pkey)
        auth = _new_authority(common_name)
        _write(key, key_pem(auth.key), 0o600)
        _write(crt, auth.pem, 0o644)
        return auth

    def _make_server_certificate(self):
        key = new_key("ec")
        now = _now()
        san = x509.SubjectAlternativeName(
            [x509.DNSName(n) for n in SERVER_NAMES]
            + [x509.IPAddress(ipaddress.ip_address(a)) for a in SERVER_IPS]
        )
        cert = self.ca.sign(
            _name("Tavo Test Appliance"),
            key.public_key(),
            now - datetime.timedelta(days=1),
            now + datetime.timedelta(days=825),
            _leaf_extensions(ExtendedKeyUsageOID.SERVER_AUTH) + [(san, False)],
        )
        _write(self.server_key_path, key_pem(key), 0o600)
        _write(self.server_cert_path, cert_pem(cert), 0o644)

    def issue_client(self, common_name, days=90, key_type="rsa", issuer="appliance",
                     not_before=None):
        """A new key and a client certificate for it."""
        key = new_key(key_type)
        cert = self.sign_client(common_name, key.public_key(), days, issuer, not_before)
        return Issued(cert, key_pem(key))

    def sign_client(self, common_name, public_key, days=90, issuer="appliance", not_before=None,
                    seconds=None, not_after=None):
        """A client certificate valid for `days` from five minutes ago; with
        `seconds`, for that long from now (short-lived certificates); with
        `not_after`, until then."""
        auth = {"appliance": self.ca, "foreign": self.foreign}.get(issuer)
        if auth is None:
            raise ValueError(f"unknown issuer {issuer!r}")
        if seconds is not None:
            start = not_before or _now()
            end = start + datetime.timedelta(seconds=seconds)
        else:
            start = not_before or (_now() - datetime.timedelta(minutes=5))
            end = start + datetime.timedelta(days=days)
        return auth.sign(
            _name(common_name),
            public_key,
            start,
            not_after or end,
            _leaf_extensions(ExtendedKeyUsageOID.CLIENT_AUTH),
        )

    def sign_request(self, csr_pem, days=90, expect_cn=None):
        """Signs a PEM certificate request; ValueError when it is not a valid
        one, ForeignName when `expect_cn` is given and the request names another."""
        csr = self.read_request(csr_pem, expect_cn)
        return self.sign_client(common_name(csr.subject), csr.public_key(), days)

    def read_request(self, csr_pem, expect_cn=None):
        """The PEM certificate request, checked as sign_request checks it."""
        try:
            csr = x509.load_pem_x509_csr(csr_pem.encode())
        except Exception as e:  # the library raises several kinds
            raise ValueError(f"unreadable certificate request: {e}") from None
        if not csr.is_signature_valid:
            raise ValueError("certificate request signature is invalid")
        cn = common_name(csr.subject)
        if not cn:
            raise ValueError("certificate request has no common name")
        if expect_cn is not None and cn != expect_cn:
            raise ForeignName(f"the certificate request is for {cn!r}, this client is {expect_cn!r}")
        return csr


class ForeignName(ValueError):
    """A certificate request for a name that is not the client's own."""


def serial_of_der(der):
    if not der:
        return None
    return format(x509.load_der_x509_certificate(der).serial_number, "x")


def peer_certificate(request):
    """The client certificate of the request's TLS connection, or None."""
    transport = request.transport
    ssl_object = transport.get_extra_info("ssl_object") if transport else None
    der = ssl_object.getpeercert(binary_form=True) if ssl_object else None
    return x509.load_der_x509_certificate(der) if der else None


def common_name(name):
    """The first common name of an X.509 name, or ""."""
    cns = name.get_attributes_for_oid(NameOID.COMMON_NAME)
    return cns[0].value if cns else ""


def _write(path, text, mode):
    tmp = path + ".tmp"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)
    with os.fdopen(fd, "w") as f:
        f.write(text)
    os.replace(tmp, path)
