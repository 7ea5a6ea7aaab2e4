#pragma once

// The optional configuration file of the IPMI library ("WexoIPMIConfig.xml" in the working folder). A file that
// takes effect has any root element; below it an element whose attribute name is "Default"; below that another
// with name "Default"; below that the elements RetryCount, PollingInterval, PollingCount and RetryInterval
// holding decimal integers.

#include "yrsa_YrsaBaseUtils/wexo/wexo_string.h"

#include <mutex>

struct _xmlDoc;
struct _xmlNode;

class IWexoIPMIConfiguration {
public:
    virtual bool Initialize() = 0;
    virtual bool GetConfigInt(const WexoString& key, int* value) = 0;
    virtual void SetConfigurationFileName(WexoString fileName) = 0;
    virtual ~IWexoIPMIConfiguration() = default;
    virtual int Release() = 0;
};

// One process-wide reader shared by every session. Sessions of several threads initialise at the same time, so
// every operation holds the reader's own lock.
class WexoIPMIXMLConfig : public IWexoIPMIConfiguration {
public:
    explicit WexoIPMIXMLConfig(WexoString fileName);
    ~WexoIPMIXMLConfig() override;
    WexoIPMIXMLConfig(const WexoIPMIXMLConfig&) = delete;
    WexoIPMIXMLConfig& operator=(const WexoIPMIXMLConfig&) = delete;

    // True when the file was parsed (now or before); a failed reading is tried again at the next call.
    bool Initialize() override;
    // True when the default node holds an element named key; value is its text read as a base-10 integer.
    bool GetConfigInt(const WexoString& key, int* value) override;
    void SetConfigurationFileName(WexoString fileName) override;
    // Frees the parsed document; the next use reads the file again.
    int Release() override;

    _xmlNode* GetDefaultConfigNode();

private:
    bool InitializeLocked();
    _xmlNode* GetDefaultConfigNodeLocked();

    std::recursive_mutex mMutex;
    WexoString mFileName;
    bool mInitialized = false;
    _xmlDoc* mDocument = nullptr;
    _xmlNode* mDefaultNode = nullptr;
};

// Reads a decimal integer the way the configuration file's values are read: leading white space and a sign
// allowed, reading stops at the first non-digit, no digits gives 0; values past the int range are clamped.
int WexoIPMIParseConfigInt(const char* text);
