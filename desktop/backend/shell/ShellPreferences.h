#pragma once

#include <QString>

// The user settings that the "shell" object shows and changes: the storage bucket, the sign-in
// source and the environment configuration. The settings store implements it.
class ShellPreferences {
public:
    virtual ~ShellPreferences() = default;

    virtual QString selectedS3BucketName() const = 0;
    virtual void setSelectedS3BucketName(const QString& name) = 0;
    virtual QString authSource() const = 0;
    virtual void setAuthSource(const QString& source) = 0;
    virtual QString configuration() const = 0;
    virtual bool setSelectedConfiguration(const QString& name) = 0;
};
