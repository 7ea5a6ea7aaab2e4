#pragma once

// The older staging method's two control files, which let the controller run an update task of the kind SSIB from
// the staging storage: the component-ID file (<component ID>.xml, kept in the component's folder of partition
// KOV022) and the update request "ssibinput.xml". Their texts are the concatenation of the tag constants below and
// of values, every value escaped with the project's one escaping routine (XmlEscape). Written by
// UpdRollbackWrapper::createComponentIdFile and createSSIBUpdateFile (upd_rollback_wrapper.h).

namespace control_files {

inline constexpr char GENERIC_XML_TAG[] = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>";
inline constexpr char SSIB_HEAD_TAG[] = "<SSIB>";
inline constexpr char SSIB_TAIL_TAG[] = "</SSIB>";
inline constexpr char REC_BEG_TAG[] = "<Record";
inline constexpr char TYPE_TAG[] = " type=";
inline constexpr char BLKID_TAG[] = " blockid=";
inline constexpr char REBOOT_REQD_TAG[] = " reboot_required=";
inline constexpr char REBOOT_TYPE_TAG[] = " reboot_type=";
inline constexpr char TIMEOUT_TAG[] = " timeout=";
inline constexpr char RET_CODE_TAG[] = " returncode=";
inline constexpr char RETRY_CNT_TAG[] = " retrycount=";
inline constexpr char CMD_BEG_TAG[] = " cmd=";
inline constexpr char UP_TAG[] = " /u frmw:\\";
inline constexpr char CMD_END_TAG[] = " ramfs:\\output.xml\"";
inline constexpr char QUOT_TAG[] = "\"";
inline constexpr char GEN_END_TAG[] = " />";
inline constexpr char CLOSE_TAG[] = " >";
inline constexpr char WRAPPER_BEG_TAG[] = "<Wrapper";
inline constexpr char WRAPPER_END_TAG[] = "</Wrapper>";
inline constexpr char NAME_TAG[] = " name=";
inline constexpr char FILE_PATH_NAME_TAG[] = " filePathName=";
inline constexpr char DIG_SIG_TAG[] = " digitalSignature=";
inline constexpr char SUPPORTED_DEVICES_BEG_TAG[] = "<SupportedDevices>";
inline constexpr char SUPPORTED_DEVICES_END_TAG[] = "</SupportedDevices>";
inline constexpr char DEVICE_BEG_TAG[] = "<Device";
inline constexpr char DEVICE_END_TAG[] = "</Device>";
inline constexpr char COMP_ID_TAG[] = " componentID=";
inline constexpr char IMPACTS_TP_MEASUREMENTS_TAG[] = " impactsTPMmeasurements=";
inline constexpr char FIELDSERVICE_TAG[] = " fieldservice=";
inline constexpr char FORCED_TAG[] = "forced";
inline constexpr char FMPINFO_TAG[] = "<FmpInfo vendorcode=";
inline constexpr char VENDORCODETYPE_TAG[] = " vendorcodetype=";
inline constexpr char FILEEXTENSION_TAG[] = " FileExtension=";
inline constexpr char FMPGUID_TAG[] = " fmpGUID=";
inline constexpr char INV_BEG_TAG[] = "<Inventory";
inline constexpr char SUPPORTED_TAG[] = " supported=";
inline constexpr char SOURCE_TAG[] = " source=";
inline constexpr char UPDATE_BEG_TAG[] = "<Update";
inline constexpr char ROLLBACK_TAG[] = " rollback=";
inline constexpr char VALIDATION_TAG[] = " validationNeeded=";

// The update request's file name.
inline constexpr char SSIB_INPUT_FILE[] = "ssibinput.xml";

}  // namespace control_files
