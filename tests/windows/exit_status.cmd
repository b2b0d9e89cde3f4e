@echo off
rem Runs the command given, as a technician's batch file would, and shows the exit status
rem that Windows gives the caller.
%*
echo exit status %ERRORLEVEL%
