#pragma once
#include <gtk/gtk.h>
#include <json/json.h>

#include <string>

// The text the details window shows for the annotations: every member but
// the internal "Throttleable", which is sent all the same.
std::string ComposeDetailsText(const Json::Value& annotations, const std::string& extraInfo);

// "clicked" handler of the Details button: a modal window listing the
// annotations that will be sent.
void ShowReportDetails(GtkButton* button, gpointer data);
