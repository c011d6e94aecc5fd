#pragma once

// The shaker's line protocol without I/O: command lines, reply fields, their conversions and
// the identity texts.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kx::device::shaker {

/// The access number of the self-test mode that "TE" carries.
inline constexpr unsigned SELF_TEST_ACCESS_NUMBER = 417;

/// Argument texts of a command line.
std::string formatUnsigned(std::uint32_t value);
std::string formatSigned(std::int32_t value);
/// An 8-bit value as a decimal number, never as a raw character.
std::string formatByte(std::uint8_t value);
/// "0" or "1".
std::string formatFlag(bool value);
/// Fixed-point with one decimal, rounded to nearest (an exact tie to the even digit).
std::string formatFloat(float value);
/// The character itself (the SPI test's argument); std::invalid_argument for CR, LF or NUL.
std::string formatCharacter(char value);
/// The text as it is; throws std::invalid_argument for a CR, LF or NUL, which would end the
/// line early or start another command.
std::string formatText(const std::string& value);

/// The mnemonic, one blank and the text of each argument, then CR.
std::string buildCommandLine(const std::string& mnemonic, const std::vector<std::string>& arguments);

/// The reply cut at every separator, each piece trimmed of white space, empty pieces dropped.
std::vector<std::string> splitReply(const std::string& reply, char separator);

/// Field conversions by text extraction of the type; nullopt when no number can be read at all
/// or the number lies beyond the type's range (a negative one for an unsigned type). A number
/// followed by other characters is read as far as it goes.
std::optional<std::uint32_t> readUnsigned(const std::string& field);
std::optional<std::int32_t> readSigned(const std::string& field);
/// Read as a signed 16-bit number; its low 8 bits.
std::optional<std::uint8_t> readByte(const std::string& field);
/// A decimal number, 0 false and any other true, also one beyond the range of long.
std::optional<bool> readFlag(const std::string& field);
std::optional<float> readFloat(const std::string& field);
/// The first character, NUL for an empty field.
char readCharacter(const std::string& field);

/// The platform's 64-bit string hash (MurmurHash2 variant, seed 0xc70f6907), computed the same
/// on every machine.
std::uint64_t hashBytes(const std::string& bytes);
/// 11 characters of the base64url alphabet: ten 6-bit groups from the top, then the last 4 bits
/// followed by two 0 bits.
std::string encodeHash(std::uint64_t hash);
/// "SHAKER" and the encoded hash of the two version texts and the three numbers in decimal.
std::string substituteSerialNumber(const std::string& versionFirst, const std::string& versionSecond,
                                   std::uint32_t temperatureCalibration, std::uint32_t rtdCalibration,
                                   std::uint32_t temperaturePGain);

/// The first four characters of a serial number longer than four that begins "ZQ", else "ZQ4x".
std::string typeOfSerialNumber(const std::string& serial);
/// "Tavrino " + the third and fourth characters of such a serial number (else "4x") + " Shaker".
std::string typenameOfSerialNumber(const std::string& serial);

}  // namespace kx::device::shaker
