#pragma once

// Fixed keys for tests of ES256 signing (made once with the OpenSSL
// command line; they protect nothing).

#include <string_view>

namespace qs::security::testing {

// One P-256 key in its three PEM forms.
inline constexpr std::string_view kP256PrivateKeyPKCS8 = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgbu+Jb+kwi4j3hgfe
M7pVDu2ve+39a9JqmMpBCfzEgMOhRANCAARgibTOazVugVU/RbsLtwkjkJUZ6gAx
llSRoa0MZT5/GsesXunn+BHEdn2oQKCG4RfoBaBKWb2oQi8XZ+jMxZcu
-----END PRIVATE KEY-----
)";
inline constexpr std::string_view kP256PrivateKeySEC1 = R"(-----BEGIN EC PRIVATE KEY-----
MHcCAQEEIG7viW/pMIuI94YH3jO6VQ7tr3vt/WvSapjKQQn8xIDDoAoGCCqGSM49
AwEHoUQDQgAEYIm0zms1boFVP0W7C7cJI5CVGeoAMZZUkaGtDGU+fxrHrF7p5/gR
xHZ9qECghuEX6AWgSlm9qEIvF2fozMWXLg==
-----END EC PRIVATE KEY-----
)";
inline constexpr std::string_view kP256PublicKey = R"(-----BEGIN PUBLIC KEY-----
MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEYIm0zms1boFVP0W7C7cJI5CVGeoA
MZZUkaGtDGU+fxrHrF7p5/gRxHZ9qECghuEX6AWgSlm9qEIvF2fozMWXLg==
-----END PUBLIC KEY-----
)";

// Keys that ES256 must refuse: another curve, and no EC key at all.
inline constexpr std::string_view kP384PrivateKeyPKCS8 = R"(-----BEGIN PRIVATE KEY-----
MIG2AgEAMBAGByqGSM49AgEGBSuBBAAiBIGeMIGbAgEBBDDVEklxrPgJVnFfEe+Y
j7iUqOocfiUxw84uGujQp07bRCEeYUxAFIdHipWsfcMWFuahZANiAAR9PWbbXnHC
YHdnH+qMOrH+cjQIg2kYrn5w2/PjqYKZAlGSkfJ4Z1BcM3iJYIDT/OtbngKWl5cX
RuwW/Bl89AOpX3cJM0mje93ZgtkmHem/PyEaeJ6Aw+9GFRLMsqYSlxE=
-----END PRIVATE KEY-----
)";
inline constexpr std::string_view kRSAPrivateKeyPKCS8 = R"(-----BEGIN PRIVATE KEY-----
MIICeQIBADANBgkqhkiG9w0BAQEFAASCAmMwggJfAgEAAoGBAMAg9k//DxHLmMML
73/3QLR0iFSmS4FXerytwva3sOScXyDPQEmC67FJhjtpwddVktXMjpA4RLuLO46s
UP8g7uDojdOs4IEO/VZJD72uCgvfz3QfqlgKk1uZU6aV7b7r95W8xZH+JVE+0fMm
z0UJt0h2CRuLl6nA4RGTZQvDaYXnAgMBAAECgYEAtXdsriouRZSTeMYxNCCI0Oiw
S6O19Th3CPbmCrl9LrAzeX3HLqeljhHv4vYEzCpbQeyvSrCa2rirTBqddhvZAphd
FE9uubYRq4jPPBA8g+vqJekPNByA1in1QxVBTviJ5Vpq80zvrzr4nwD/vzTXuAtU
LOZRSP8Nsshnz/qNJgECQQDzhC/9pY7k4N/FQDucU0DeM74Sfn04hQ2wou9iZa9o
V2/mjvk2criWnApCJtbspo2IoB27yC75YadntfcQ3Z7BAkEAyfpiVpkNo4m4ubqL
c38GykwMyedUYNl42+vvQSUEklyUQjyPx//mcmn6dHhBsZMZtIB/coyy+UwGcR6x
kCp2pwJBAJCarXjcyDbnxlm2o+9XjMymQzduP2PBtvhuOOLgaUH3si5iNmD7zNs6
u+i+caBD4wX/tshcvnA+ag9vAdDVGcECQQC55lrcmcKT4w7C44+2nhQB3j1nGCPx
gDhdMqrjqs6qZ8uNq3ArBL12UVTUHltYtavTFvI23IleKztCop2Ls4nBAkEAyT5g
7bEhqeGMWbgdOkmR4N5zWhPlg6C05Ydgo9v+sJpIwiw2Izk+UdPgkccbr7nlh6Z3
ejju7pQxIfbJgWg8Uw==
-----END PRIVATE KEY-----
)";

}  // namespace qs::security::testing
