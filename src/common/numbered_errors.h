// The table of numbered errors that callers on the bus tell apart, and the one place where an
// error becomes the numbered D-Bus error. Several entries share a code; they differ by message,
// which is why Error::Is compares both.
#pragma once

#include "common/dbus_error.h"
#include "common/error.h"

namespace korvel {

// Inline so that every translation unit sees them initialised before its own statics use them.
inline const Error ErrParamInvalid = Error::Numbered(7501, "param invalid");
inline const Error ErrLoginExpired = Error::Numbered(7502, "not login or login expired");
inline const Error ErrAccessForbidden = Error::Numbered(7503, "access forbidden");
inline const Error ErrRecordNotExist = Error::Numbered(7504, "record not exist");
inline const Error ErrFileOpt = Error::Numbered(7505, "file opt error");
inline const Error ErrNetworkFail = Error::Numbered(7506, "network error");
inline const Error ErrOssOpt = Error::Numbered(7507, "oss opt error");
inline const Error ErrNoSpace = Error::Numbered(7508, "no space available");
inline const Error ErrNoSuchFile = Error::Numbered(7509, "no such file or directory");
inline const Error ErrFileSize = Error::Numbered(7510, "file size illegally");
inline const Error ErrMetadataCheck = Error::Numbered(7511, "metadata check error");
inline const Error ErrPathNotFile = Error::Numbered(7512, "path or keys should be file");
inline const Error ErrLocalConfig = Error::Numbered(7512, "local config file error");
inline const Error ErrQovID = Error::Numbered(7501, "qovid error");
inline const Error ErrParamsFormat = Error::Numbered(7501, "params format error");
inline const Error ErrCaptchaTooFast = Error::Numbered(7513, "send captcha too fast");
inline const Error ErrCaptcha = Error::Numbered(7514, "captcha error");
inline const Error ErrNicknameIllegal = Error::Numbered(7515, "nickname illegal error");
inline const Error ErrSwitchOff = Error::Numbered(7516, "the config switch is off");
inline const Error ErrRegionNotCN = Error::Numbered(7517, "the region is not cn");
inline const Error ErrNicknameOncePerDay =
    Error::Numbered(7518, "nickname update once for one day");
inline const Error ErrPhoneOrEmailExist = Error::Numbered(7519, "phone or email exist");
inline const Error ErrPassword = Error::Numbered(7520, "password error");
inline const Error ErrCodeCheck = Error::Numbered(7521, "code check error");

// The code given to any error that is not from the table.
inline constexpr int kUnnumberedErrorCode = 7500;

// The numbered D-Bus error: "org.freedesktop.DBus.Error.Failed" with the JSON text
// {"code":..,"msg":..,"data":..} as its argument. A numbered error (also a wrapped one) gives
// its own code, message and data; any other error gives 7500, its text and null.
DBusError GenErrorByErr(const Error& err);

}  // namespace korvel
