#pragma once

// Staging error numbers: one byte, thrown as `unsigned char` inside an operation of the staging library, stored
// in the secureKobal object at the operation's boundary (secureKobal::runOperation) and read by callers with
// getTrakoError. 0 means no error; the library raises no number but these.

#include <cstdint>

using eTrakoErrorCode = uint8_t;

inline constexpr eTrakoErrorCode TRAKO_SUCCESS = 0;
inline constexpr eTrakoErrorCode TRAKO_NOSESSION = 2;                 // operation needs an open Kobal session
inline constexpr eTrakoErrorCode TRAKO_INVALIDPARTITION = 3;          // invalid partition id, or not present
inline constexpr eTrakoErrorCode TRAKO_SESSIONFAILED_PREPELLOW = 5;   // session refused, generation type 0
inline constexpr eTrakoErrorCode TRAKO_NOSOURCEPATH = 6;
inline constexpr eTrakoErrorCode TRAKO_NODESTPATH = 7;
inline constexpr eTrakoErrorCode TRAKO_SOURCEUNREADABLE = 8;
inline constexpr eTrakoErrorCode TRAKO_COPYNOTSTARTED = 9;
inline constexpr eTrakoErrorCode TRAKO_COPYALREADYSTARTED = 12;
inline constexpr eTrakoErrorCode TRAKO_QUERYATTACHFAILED = 14;       // drop box not attached for a log query
inline constexpr eTrakoErrorCode TRAKO_NOKOBALPRESENT = 20;
inline constexpr eTrakoErrorCode TRAKO_CREATEDYNPARTFAILED = 22;
inline constexpr eTrakoErrorCode TRAKO_DETACHFAILED = 23;
inline constexpr eTrakoErrorCode TRAKO_COPYREQUESTFAILED = 24;
inline constexpr eTrakoErrorCode TRAKO_DELETEDROPBOXFAILED = 25;
inline constexpr eTrakoErrorCode TRAKO_DROPBOXFAILED = 27;           // not attached, found, mounted or filled
inline constexpr eTrakoErrorCode TRAKO_SESSIONACTIVE = 29;
inline constexpr eTrakoErrorCode TRAKO_ENDSESSIONFAILED = 30;
inline constexpr eTrakoErrorCode TRAKO_INTERNALERROR = 31;
inline constexpr eTrakoErrorCode TRAKO_INVALIDQUERYTYPE = 32;
inline constexpr eTrakoErrorCode TRAKO_NOOUTPUTXML = 33;
inline constexpr eTrakoErrorCode TRAKO_DYNMASKZERO = 35;
inline constexpr eTrakoErrorCode TRAKO_DROPBOXTOOLARGE = 36;
inline constexpr eTrakoErrorCode TRAKO_ATTACHFAILED = 37;
inline constexpr eTrakoErrorCode TRAKO_DELETEDYNPARTFAILED = 44;
inline constexpr eTrakoErrorCode TRAKO_ACCESSSTATEFAILED = 45;
inline constexpr eTrakoErrorCode TRAKO_IPMILIBFAILED = 46;
inline constexpr eTrakoErrorCode TRAKO_DIGESTMISMATCH = 47;
inline constexpr eTrakoErrorCode TRAKO_SETSTATEFLAGFAILED = 49;
inline constexpr eTrakoErrorCode TRAKO_NOCOMPONENTID = 53;
inline constexpr eTrakoErrorCode TRAKO_WRONGDEPQUERYTYPE = 54;
inline constexpr eTrakoErrorCode TRAKO_KOBALDISABLED = 55;
inline constexpr eTrakoErrorCode TRAKO_USBARBITRATORRUNNING = 56;
inline constexpr eTrakoErrorCode TRAKO_NOSIGNATUREFILE = 57;
inline constexpr eTrakoErrorCode TRAKO_NOPACKAGEXML = 58;
inline constexpr eTrakoErrorCode TRAKO_PAYLOADTOOLARGE = 59;
inline constexpr eTrakoErrorCode TRAKO_BEGINSECUPDFAILED = 60;
inline constexpr eTrakoErrorCode TRAKO_PROCESSSECUPDFAILED = 61;
inline constexpr eTrakoErrorCode TRAKO_ENDSECUPDFAILED = 62;
inline constexpr eTrakoErrorCode TRAKO_SESSIONFAILED = 63;           // session refused, generation type 1 or later
inline constexpr eTrakoErrorCode TRAKO_CREATEDROPBOXFAILED = 64;
inline constexpr eTrakoErrorCode TRAKO_USBBLOCKLISTED = 65;
inline constexpr eTrakoErrorCode TRAKO_STAGEUPDATEFAILED = 66;
inline constexpr eTrakoErrorCode TRAKO_STAGEUPDATEUNSUPPORTED = 67;
inline constexpr eTrakoErrorCode TRAKO_ORLIXUPDATEFIRST = 68;
