// Served from the asset table as a script file of the application.
window.appScriptLoaded = true;
