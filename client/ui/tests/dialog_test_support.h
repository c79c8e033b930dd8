#pragma once
// Shared set-up for the in-process dialog tests: a private settings
// directory, known interface texts and helpers that act like a user.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <json/json.h>

#include <string>
#include <vector>

class DialogTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    void SetUp() override;
    void TearDown() override;

    // Writes the settings file with the given body (after the section line).
    void WriteSettings(const std::string& body);
    std::string ReadSettingsText();
    bool SettingsFileExists();

    // Stores the inputs and builds the dialog as the real entry does.
    void Build(const Json::Value& annotations,
               const std::vector<std::string>& restart = {"/bin/true"});

    std::string settingsDir;
};

// Annotations of a typical report, with a "URL" unless asked otherwise.
Json::Value SampleAnnotations(bool withUrl = true);

// User actions.
void Tick(GtkWidget* check, bool on);
void SendFocus(GtkWidget* widget, bool in);
void TypeIntoComment(const std::string& text);
std::string CommentText();
std::string EntryText();
std::string LabelText(GtkWidget* label);
bool Sensitive(GtkWidget* widget);

// Runs pending main-loop work without blocking.
void DrainEvents();
