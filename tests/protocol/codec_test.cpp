// Packet codec: the cipher stream pinned to vector-derived bytes, length
// fields, the password digest and the layout constants.
#include "protocol/codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/protocol/protocol_test_support.h"

namespace {

using prototest::Bytes;
using prototest::CheckedCipherKey;
using prototest::FromHex;
using prototest::ToHex;
using prototest::Vector;

// Tests the packet codec against fixed expectations: the layout offsets and length-field widths,
// the keystream cipher, length prefixes and the password digest. CheckedCipherKey from the support
// header supplies both the key text and a reference encryption built from two pinned vectors, so
// each cipher test asserts Check() before comparing EncodeData, DecodeData or StreamKey with
// key.Encrypt. Tests that encode without a checked key call EnsureTwofish first. StreamKey is
// expected to give exactly the bytes of the one-shot functions, so either path can be changed only
// in step with the other.
TEST(LayoutConstants, MatchTheServersPacketLayout) {
  EXPECT_EQ(OFFSET_PACKET, 1);
  EXPECT_EQ(SIZELEN_AUTH, 2);
  EXPECT_EQ(SIZELEN_PSWD, 2);
  EXPECT_EQ(SIZELEN_KEY, 2);
  EXPECT_EQ(SIZELEN_REQUEST, 4);
  // The expected offsets chain: OFFSET_PACKET 1 plus SIZELEN_REQUEST 4 gives OFFSET_AUTH 5, and
  // each 2-byte width then moves the next offset on by two, to 7, 9 and 11.
  EXPECT_EQ(OFFSET_AUTH, 5);
  EXPECT_EQ(OFFSET_PSWD, 7);
  EXPECT_EQ(OFFSET_KEY, 9);
  EXPECT_EQ(OFFSET_REQUEST, 11);
  EXPECT_EQ(SIZELEN_MINIMUM, 14);
  EXPECT_EQ(kPacketMarker[0], 0x03);
  EXPECT_EQ(kPacketMarker[1], 0x12);
}

// Key texts whose cipher keys are pinned by a SHA-1 vector and a Twofish
// vector of the same 20-byte key.
struct KeyCase {
  // Names the test instance; INSTANTIATE_TEST_SUITE_P turns it into the test-name suffix.
  const char* label;
  // Vector names handed to CheckedCipherKey, which derives the key text and the reference stream
  // from them.
  const char* sha1Vector;
  const char* twofishVector;
};

// Lets gtest print a failing parameter by its label rather than as raw pointer values.
void PrintTo(const KeyCase& c, std::ostream* os) {
  *os << c.label;
}

class CipherStream : public ::testing::TestWithParam<KeyCase> {};

TEST_P(CipherStream, EncodeDataMatchesTheVectorCheckedStream) {
  // Every comparison below takes key.Encrypt as the expected stream, so the case stops at once if
  // the key does not pass Check().
  CheckedCipherKey key(GetParam().sha1Vector, GetParam().twofishVector);
  ASSERT_TRUE(key.Check());
  // 15 bytes stay within the first register; 40 replace it twice over.
  for (const char* text : {"123456789012345", "TEST-FileExists\n/var/log/messages\n\r 40b"}) {
    const String plain(text);
    const String expected = key.Encrypt(plain);
    // The cipher keeps the length; with width 0 EncodeData adds no prefix, so its output must
    // equal the reference byte for byte.
    ASSERT_EQ(expected.Length(), plain.Length());
    EXPECT_EQ(ToHex(EncodeData(plain, key.KeyText(), 0)), ToHex(expected)) << text;
    // The register restarts from the encrypted 0xFF block on every call.
    EXPECT_EQ(ToHex(EncodeData(plain, key.KeyText(), 0)), ToHex(expected)) << text;
    // DecodeData takes no width and inverts only the width-0 form.
    EXPECT_EQ(DecodeData(expected, key.KeyText()), plain) << text;
  }
}

TEST_P(CipherStream, LengthPrefixPrecedesTheCiphertext) {
  CheckedCipherKey key(GetParam().sha1Vector, GetParam().twofishVector);
  ASSERT_TRUE(key.Check());
  const String plain("200\n\r");
  const String cipher = key.Encrypt(plain);
  // "200\n\r" is 5 bytes, so width 4 puts 05 00 00 00 before the ciphertext and width 2 puts 05
  // 00.
  EXPECT_EQ(ToHex(EncodeData(plain, key.KeyText(), 4)), "05000000" + ToHex(cipher));
  EXPECT_EQ(ToHex(EncodeData(plain, key.KeyText(), 2)), "0500" + ToHex(cipher));
}

// The third case pins the stream for the empty key text, so no key is left untested.
INSTANTIATE_TEST_SUITE_P(
    VectorKeys, CipherStream,
    ::testing::Values(KeyCase{"abc", "sha1-fips-A", "tf-sha1key-abc"},
                      KeyCase{"TestCipherkey", "sha1-test-cipherkey", "tf-sha1key-selftest"},
                      KeyCase{"Empty", "sha1-empty", "tf-sha1key-empty"}),
    [](const ::testing::TestParamInfo<KeyCase>& info) { return std::string(info.param.label); });

TEST(EncodeData, EmptyDataGivesEmptyResultWithoutPrefix) {
  prototest::EnsureTwofish();
  // Empty data gives no length prefix even at width 4, unlike EncodeLength, which writes 00000000
  // for an empty string.
  EXPECT_EQ(EncodeData(String(), "key", 0).Length(), 0);
  EXPECT_EQ(EncodeData(String(), "key", 4).Length(), 0);
  EXPECT_EQ(DecodeData(String(), "key").Length(), 0);
}

TEST(EncodeData, DecodeInvertsEncodeForAnyKeyAndBytes) {
  prototest::EnsureTwofish();
  String binary;
  // 37 is odd, so the first 256 values cover every byte once, starting with NUL at i = 0; 600
  // bytes wrap past that twice.
  for (int i = 0; i < 600; ++i) binary.AddChar(static_cast<char>((i * 37) & 0xFF));  // NULs too
  String longKey;
  for (int i = 0; i < 300; ++i) longKey.AddChar(static_cast<char>(i));
  // Keys: empty, one byte, longer than 256 bytes, and the data itself.
  for (const String& key : {String(), String("p"), longKey, binary}) {
    const String cipher = EncodeData(binary, key, 0);
    EXPECT_EQ(cipher.Length(), binary.Length());
    // Even the empty key must change the bytes.
    EXPECT_NE(cipher, binary);
    EXPECT_EQ(DecodeData(cipher, key), binary);
  }
}

// Decoding takes its blocks four at a time in chunks: every remainder and
// the lengths around a chunk's end come back whole.
TEST(EncodeData, DecodeInvertsEncodeAtEveryLengthAndChunkEdge) {
  prototest::EnsureTwofish();
  const StreamKey key(String("session key"));
  String text;
  for (int i = 0; i < 1100; ++i) text.AddChar(static_cast<char>((i * 151 + 11) & 0xFF));
  std::vector<int> lengths;
  for (int n = 1; n <= 20; ++n) lengths.push_back(n);
  // 511 to 515 and 1023 to 1025 lie on either side of multiples of 512.
  for (const int n : {511, 512, 513, 515, 1023, 1024, 1025, 1100}) lengths.push_back(n);
  for (const int n : lengths) {
    const String plain = text.Copy(1, n);
    EXPECT_EQ(key.Decode(key.Encode(plain, 0)), plain) << "length " << n;
  }
}

// A prepared key must give exactly what the one-shot functions give, and may
// be used for any number of texts.
TEST(StreamKey, PreparedOnceMatchesTheOneShotCipher) {
  prototest::EnsureTwofish();
  String binary;
  for (int i = 0; i < 300; ++i) binary.AddChar(static_cast<char>((i * 53) & 0xFF));
  for (const String& keyText : {String(), String("password"), binary}) {
    const StreamKey key(keyText);
    // A key built once must be Ready before any Encode or Decode.
    ASSERT_TRUE(key.Ready());
    for (const String& data : {String("200\n\r"), binary, String()}) {
      EXPECT_EQ(key.Encode(data, 0), EncodeData(data, keyText, 0));
      EXPECT_EQ(key.Encode(data, 4), EncodeData(data, keyText, 4));
      // Decode is applied to arbitrary bytes here, checking only that both paths give the same
      // transform.
      EXPECT_EQ(key.Decode(data), DecodeData(data, keyText));
    }
  }
}

TEST(EncodeLength, WritesTheLowBytesLeastSignificantFirst) {
  String s;
  // Only the length matters: 0x010203 is 66051 bytes.
  s.SetLength(0x010203);
  // Little-endian: 0x010203 in four bytes is 03 02 01 00; narrower widths keep just the low bytes,
  // and width 0 writes nothing.
  EXPECT_EQ(ToHex(EncodeLength(s, 4)), "03020100");
  EXPECT_EQ(ToHex(EncodeLength(s, 2)), "0302");
  EXPECT_EQ(ToHex(EncodeLength(s, 1)), "03");
  EXPECT_EQ(EncodeLength(s, 0).Length(), 0);
  EXPECT_EQ(ToHex(EncodeLength(String(), 4)), "00000000");
}

TEST(DecodeLength, ReadsOneTwoOrFourBytesUnsigned) {
  const String bytes = Bytes({0x04, 0x03, 0x02, 0x81});
  EXPECT_EQ(DecodeLength(bytes.Data(), 1), 0x04u);
  EXPECT_EQ(DecodeLength(bytes.Data(), 2), 0x0304u);
  // 0x81 sets the top bit, yet the result is unsigned and not negative.
  EXPECT_EQ(DecodeLength(bytes.Data(), 4), 0x81020304u);
  // Only widths 1, 2 and 4 are read; 3, 0 and -1 give 0, and with width 0 or -1 even a null
  // pointer is not read.
  EXPECT_EQ(DecodeLength(bytes.Data(), 3), 0u);
  EXPECT_EQ(DecodeLength(nullptr, 0), 0u);
  EXPECT_EQ(DecodeLength(nullptr, -1), 0u);
}

TEST(LengthFieldDeathTest, WiderThanFourBytesFailsTheAssertion) {
  const String s("abc");
  // EXPECT_DEATH treats the text as a regular expression, so the parentheses are escaped.
  EXPECT_DEATH(EncodeLength(s, 5),
               "Assertion failed: digits<=sizeof\\(len\\), file jex_const, function EncodeLength, "
               "line 140");
  EXPECT_DEATH(DecodeLength(s.Data(), 5),
               "Assertion failed: digits<=sizeof\\(int\\), file jex_const, function DecodeLength, "
               "line 155");
}

TEST(EncodePswd, IsTheRawMd5DigestOrEmpty) {
  // An empty password gives an empty result, not the digest of the empty string.
  EXPECT_EQ(EncodePswd(String()).Length(), 0);
  for (const char* name : {"md5-rfc1321-2", "md5-rfc1321-3", "md5-rfc1321-4", "md5-rfc1321-7"}) {
    // Vector reads the named record from md5.txt; MSG_ASCII is the message and MD5 its digest in
    // hex.
    prototest::VectorFields v = Vector("md5.txt", name);
    const String digest = EncodePswd(v["MSG_ASCII"].c_str());
    EXPECT_EQ(digest.Length(), 16) << name;
    // The digest is 16 raw bytes, so both sides are compared as hex.
    EXPECT_EQ(ToHex(digest), ToHex(FromHex(v["MD5"]))) << name;
  }
}

}  // namespace
