<!DOCTYPE HTML PUBLIC "-//IETF//DTD HTML 2.0//EN">
<HTML>
<HEAD>
<TITLE><!=Title>Web Agent Options<!/Title></TITLE>
<META HTTP-EQUIV="Pragma" CONTENT="no-cache">
<SCRIPT LANGUAGE="JavaScript">
<!--
var flags = ["IpSecurity", "UrlSynchronization", "RequestLogging", "ActiveDiscovery", "AutoDeleteUsers",
             "DiscoveryMaster", "FullDiscovery", "AnonymousAccess", "AutoDisableServer", "SleepModeCheck",
             "LocalSecurityAccess", "Scheduler", "TargetFileDelete"];
// Every flag is posted as an on or off word.
function postFlags(form) {
  for (var i = 0; i < flags.length; i++) form.elements[flags[i]].value = form.elements["box" + flags[i]].checked ? "on" : "off";
  return true;
}
// -->
</SCRIPT>
</HEAD>
<BODY BGCOLOR="#FFFFFF">
<IMG SRC="/webbum.gif" ALT="">
<H3><!=Title>Web Agent Options<!/Title>: <!.StringSystemName></H3>
<FORM ID="options" ACTION="/vnlopts.htm" METHOD="post" onSubmit="return postFlags(this)">
<TABLE>
<TR><TD><INPUT TYPE="checkbox" NAME="boxIpSecurity" <!.StringChecked=IpSecurity>><INPUT TYPE="hidden" NAME="IpSecurity"></TD><TD>IpSecurity</TD></TR>
<TR><TD><INPUT TYPE="checkbox" NAME="boxUrlSynchronization" <!.StringChecked=UrlSynchronization>><INPUT TYPE="hidden" NAME="UrlSynchronization"></TD><TD>UrlSynchronization</TD></TR>
<TR><TD><INPUT TYPE="checkbox" NAME="boxRequestLogging" <!.StringChecked=RequestLogging>><INPUT TYPE="hidden" NAME="RequestLogging"></TD><TD>RequestLogging</TD></TR>
<TR><TD><INPUT TYPE="checkbox" NAME="boxActiveDiscovery" <!.StringChecked=ActiveDiscovery>><INPUT TYPE="hidden" NAME="ActiveDiscovery"></TD><TD>ActiveDiscovery</TD></TR>
<TR><TD><INPUT TYPE="checkbox" NAME="boxAutoDeleteUsers" <!.StringChecked=AutoDeleteUsers>><INPUT TYPE="hidden" NAME="AutoDeleteUsers"></TD><TD>AutoDeleteUsers</TD></TR>
<TR><TD><INPUT TYPE="checkbox" NAME="boxDiscoveryMaster" <!.StringChecked=DiscoveryMaster>><INPUT TYPE="hidden" NAME="DiscoveryMaster"></TD><TD>DiscoveryMaster</TD></TR>
<TR><TD><INPUT TYPE="checkbox" NAME="boxFullDiscovery" <!.StringChecked=FullDiscovery>><INPUT TYPE="hidden" NAME="FullDiscovery"></TD><TD>FullDiscovery</TD></TR>
<TR><TD><INPUT TYPE="checkbox" NAME="boxAnonymousAccess" <!.StringChecked=AnonymousAccess>><INPUT TYPE="hidden" NAME="AnonymousAccess"></TD><TD>AnonymousAccess</TD></TR>
<TR><TD><INPUT TYPE="checkbox" NAME="boxAutoDisableServer" <!.StringChecked=AutoDisableServer>><INPUT TYPE="hidden" NAME="AutoDisableServer"></TD><TD>AutoDisableServer</TD></TR>
<TR><TD><INPUT TYPE="checkbox" NAME="boxSleepModeCheck" <!.StringChecked=SleepModeCheck>><INPUT TYPE="hidden" NAME="SleepModeCheck"></TD><TD>SleepModeCheck</TD></TR>
<TR><TD><INPUT TYPE="checkbox" NAME="boxLocalSecurityAccess" <!.StringChecked=LocalSecurityAccess>><INPUT TYPE="hidden" NAME="LocalSecurityAccess"></TD><TD>LocalSecurityAccess</TD></TR>
<TR><TD><INPUT TYPE="checkbox" NAME="boxScheduler" <!.StringChecked=Scheduler>><INPUT TYPE="hidden" NAME="Scheduler"></TD><TD>Scheduler</TD></TR>
<TR><TD><INPUT TYPE="checkbox" NAME="boxTargetFileDelete" <!.StringChecked=TargetFileDelete>><INPUT TYPE="hidden" NAME="TargetFileDelete"></TD><TD>TargetFileDelete</TD></TR>
</TABLE>
<P><!=UserExpiration>Forget users after<!/UserExpiration> <INPUT TYPE="text" NAME="UserExpirationDays" SIZE="4" VALUE="<!.StringUserExpirationDays>"> <!=Days>days<!/Days></P>
<P><!=ReleaseMemory>Release free memory after<!/ReleaseMemory> <INPUT TYPE="text" NAME="ReleaseFreeMemoryMinutes" SIZE="4" VALUE="<!.StringReleaseFreeMemoryMinutes>"> <!=Minutes>minutes<!/Minutes></P>
<P><!=Language>Language<!/Language> <INPUT TYPE="text" NAME="DefaultLanguage" SIZE="4" VALUE="<!.StringWorkingSet=DefaultLanguage>"></P>
<P><!=Interval>Discovery interval<!/Interval> <INPUT TYPE="text" NAME="DiscoveryInterval" SIZE="6" VALUE="<!.StringDiscoveryInterval>"></P>
<P><INPUT TYPE="submit" NAME="apply" VALUE="<!=Apply>Apply<!/Apply>"></P>
</FORM>
<P><A HREF="/"><!=DeviceHome>Device Home<!/DeviceHome></A> | <A HREF="/vnllogout.htm"><!=Logout>Log out<!/Logout></A></P>
</BODY>
</HTML>
